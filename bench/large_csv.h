#pragma once
// Synthetic upload files for the benchmarks: rows shaped like a real export
// (quoted values with commas and doubled quotes, German, French, Nordic, CJK
// and emoji text, about one key in ten in URL form), produced from a fixed
// seed so every run measures the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>

namespace bench {

// The key value of row `index`, unique for every index, and at least
// 14 characters long; about 40% carry a serial suffix, which takes them past
// the short-string buffer as longer real serials do.
std::string key_of_row(std::uint64_t index);

// Writes `rows` data rows plus the header to path; returns the bytes written.
// The key column is named key_column: with another name than extended_id
// the run is one of batches of 100 rows. Throws std::runtime_error when the
// file cannot be written.
std::uint64_t write_large_csv(const std::string& path, std::uint64_t rows,
                              const std::string& key_column = "extended_id");

// Writes a file of about `target_bytes` that has only `rows` data rows, each
// with a very long description: the same reading work with almost no keys.
std::uint64_t write_few_rows_csv(const std::string& path, std::uint64_t rows, std::uint64_t target_bytes);

// Writes `rows` data rows like write_large_csv, with one fault in every
// `fault_every`-th row, the kinds taking turns: a short key, an empty key, a
// URL key without its key piece, a duplicate of the row before, an empty
// batch (a mandatory value), a surplus value, a byte that is not UTF-8, a NUL
// byte. Returns the number of faulty rows.
std::uint64_t write_faulty_csv(const std::string& path, std::uint64_t rows, std::uint64_t fault_every);

inline constexpr const char* csv_header =
    "extended_id,batch,expiry,product_name,description,quantity,unit,origin";

}  // namespace bench
