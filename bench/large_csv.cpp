/*
 * Builds CSV files of made-up product rows in memory and streams them to disk. Each of the three
 * writers opens a FileWriter, puts a header into its buffer, adds rows through append_row, calls
 * maybe_flush after each row and ends with finish, which writes out the remainder. Row values come
 * from one seeded generator per file, so an added or dropped draw changes the values that follow
 * it. Keys depend on the row index alone, which lets add_fault rebuild the key of the row before.
 */
#include "large_csv.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "csv/csv_value.h"

namespace bench {
namespace {

// splitmix64: small, fast, and the same sequence on every machine.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // n must not be zero. The result lies between 0 and n - 1.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  bool one_in(std::size_t n) { return below(n) == 0; }

 private:
  std::uint64_t state_;
};

template <std::size_t N>
std::string_view pick(Random& random, const std::array<std::string_view, N>& choices) {
  return choices[random.below(N)];
}

// Raw texts: quoting and doubling of quotes happen when a value is written.
constexpr std::array<std::string_view, 20> product_names = {
    "Käsespätzle",
    "Crème brûlée, vanille",
    "Smørbrød med laks",
    "Ålesund klippfisk",
    "Kaffee ☕ Arabica",
    "抹茶ラテ",
    "乌龙茶 (Oolong)",
    "Paracetamol 500 mg, 20 St.",
    "Schokolade \"Zartbitter\" 70%",
    "Pâte à tartiner",
    "Grünkohl",
    "Lakrids 🍬",
    "Øl, pilsner 0,33 l",
    "Müsli Beere",
    "Jus d'orange",
    "Surströmming",
    "Rugbrød",
    "Bière \"blonde\", 6x25 cl",
    "Hafermilch",
    "Ibuprofen 400",
};

// No part holds a comma, but description() joins parts with one, so a text of two or three parts
// has to be quoted in the file.
constexpr std::array<std::string_view, 18> description_parts = {
    "kühl lagern",
    "à conserver au frais",
    "opbevares tørt",
    "vor Licht schützen",
    "品質保持期限を確認",
    "contains nuts",
    "sans gluten",
    "glutenfri",
    "Größe M",
    "Farbe: Grün",
    "lot \"A\" only",
    "förvaras svalt",
    "🌱 vegan",
    "Marke \"Nordlys\"",
    "säilytä viileässä",
    "réf. 12",
    "Ø 30 cm",
    "non-GMO",
};

constexpr std::array<std::string_view, 6> units = {"pcs", "kg", "l", "box", "Stk", "pièce"};
constexpr std::array<std::string_view, 10> origins = {"DE", "FR", "NO", "SE", "DK", "FI", "JP", "CN",
                                                      "Österreich", "Île-de-France"};
// Six digits each: with the leading 0 and the seven-digit item reference they give a key its 14
// digits.
constexpr std::array<std::uint32_t, 4> company_prefixes = {400638, 590123, 761234, 871234};

// Buffers output and hands it to the file in large writes.
class FileWriter {
 public:
  explicit FileWriter(const std::string& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) fail();
    // The size is checked only after a row is added, so the buffer can pass flush_at by one row.
    // The extra 64 KiB takes that row without a reallocation unless it is longer.
    buffer_.reserve(flush_at + 64 * 1024);
  }
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  // Closes the file when an exception skips finish(). It does not flush, so rows still in the
  // buffer are then lost.
  ~FileWriter() {
    if (fd_ >= 0) ::close(fd_);
  }

  std::string& buffer() { return buffer_; }
  void maybe_flush() {
    if (buffer_.size() >= flush_at) flush();
  }
  std::uint64_t finish() {
    flush();
    // The descriptor is given up before the close, so that the destructor does not close it a
    // second time when fail() throws.
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) fail();
    return written_;
  }

 private:
  static constexpr std::size_t flush_at = std::size_t{1} << 20;

  void flush() {
    // A write may take only part of the bytes, so the loop goes on with what is left. The view
    // points into buffer_, which must stay unchanged until the loop ends.
    std::string_view rest = buffer_;
    while (!rest.empty()) {
      ssize_t wrote = ::write(fd_, rest.data(), rest.size());
      if (wrote < 0) {
        if (errno == EINTR) continue;
        fail();
      }
      rest.remove_prefix(static_cast<std::size_t>(wrote));
    }
    written_ += buffer_.size();
    buffer_.clear();
  }
  // Reads errno, so call it directly after the system call that failed.
  [[noreturn]] void fail() const {
    throw std::runtime_error(fmt::format("cannot write {}: {}", path_, std::strerror(errno)));
  }

  std::string path_;
  int fd_ = -1;
  std::string buffer_;
  std::uint64_t written_ = 0;
};

std::string description(Random& random) {
  std::string text(pick(random, description_parts));
  std::size_t more = random.below(3);
  for (std::size_t i = 0; i < more; ++i) {
    text += ", ";
    text += pick(random, description_parts);
  }
  // Now and then a note written over two lines, as spreadsheet exports have.
  if (random.one_in(500)) {
    text += "\nsiehe Rückseite";
  }
  return text;
}

void append_row(std::string& out, Random& random, std::uint64_t index, std::string_view long_description = {}) {
  std::string key = key_of_row(index);
  if (random.one_in(10)) {
    fmt::format_to(std::back_inserter(out), "https://id.example/01/{}/x", key);
  } else {
    out += key;
  }
  // Gives for example ",L07-0042C,2026-03-15,". Days stop at 28 so that the date exists in every
  // month. Key and batch go in unquoted, as neither can hold a comma or a quote, and add_fault
  // relies on that to find them.
  fmt::format_to(std::back_inserter(out), ",L{:02}-{:04}{},{}-{:02}-{:02},", random.below(30),
                 random.below(10000), static_cast<char>('A' + random.below(26)), 2025 + random.below(4),
                 1 + random.below(12), 1 + random.below(28));
  lodestow::append_csv_value(out, pick(random, product_names));
  out += ',';
  // The temporary string from description() lives until this call ends; a view of it kept in a
  // variable would dangle.
  lodestow::append_csv_value(out, long_description.empty() ? description(random) : long_description);
  fmt::format_to(std::back_inserter(out), ",{},", 1 + random.below(500));
  lodestow::append_csv_value(out, pick(random, units));
  out += ',';
  lodestow::append_csv_value(out, pick(random, origins));
  out += '\n';
}

}  // namespace

std::string key_of_row(std::uint64_t index) {
  // Multiplying by a number prime to 10 permutes the item references below
  // 10^7, so keys stay unique while not coming out in counting order.
  const std::uint64_t item = (index * 611953 + 12345) % 10000000;
  // A generator of its own, seeded from the index, gives the same key whenever it is asked for and
  // draws nothing from the caller's sequence.
  Random random(index ^ 0x5EED5EEDULL);
  const std::uint32_t company = company_prefixes[random.below(company_prefixes.size())];
  // Row 0 has item 12345 and row 1 has 624298, so their keys end in 0012345 and 0624298. Row
  // 10000000 comes back to 12345 and is told apart by R1.
  std::string key = fmt::format("0{:06}{:07}", company, item);
  // Beyond ten million rows the item references repeat: a round number keeps them apart.
  if (index >= 10000000) fmt::format_to(std::back_inserter(key), "R{}", index / 10000000);
  if (random.below(10) < 4) {
    constexpr std::string_view alphabet = "0123456789ABCDEFGHJKLMNPQRSTUVWXYZ";
    key += 'S';
    for (int i = 0; i < 6; ++i) key += alphabet[random.below(alphabet.size())];
  }
  return key;
}

std::uint64_t write_large_csv(const std::string& path, std::uint64_t rows, const std::string& key_column) {
  FileWriter writer(path);
  Random random(20240611);
  const std::string_view header = csv_header;
  writer.buffer() += key_column;
  // The rest of the header starts at its first comma, so only the key's name is exchanged.
  writer.buffer() += header.substr(header.find(','));
  writer.buffer() += '\n';
  for (std::uint64_t i = 0; i < rows; ++i) {
    append_row(writer.buffer(), random, i);
    writer.maybe_flush();
  }
  return writer.finish();
}

namespace {

// Rewrites one plain row (its key is the text up to the first comma, its
// batch the value after it) into a row with one fault.
void add_fault(std::string& row, std::uint64_t index, std::uint64_t kind) {
  // Both positions are taken before any change, and hold because each kind makes a single edit.
  const std::size_t key_end = row.find(',');
  const std::size_t batch_end = row.find(',', key_end + 1);
  auto replace_key = [&](std::string_view key) { row.replace(0, key_end, key); };
  auto replace_batch = [&](std::string_view batch) { row.replace(key_end + 1, batch_end - key_end - 1, batch); };
  switch (kind % 8) {
    case 0: replace_key("K1234"); break;
    case 1: replace_key(""); break;
    case 2: replace_key("https://id.example/01/"); break;
    // The index cannot wrap below zero: this kind first comes with the fourth fault, at row 3 or
    // later.
    case 3: replace_key(key_of_row(index - 1)); break;
    case 4: replace_batch(""); break;
    // Goes in before the closing newline, as a ninth value under eight columns.
    case 5: row.insert(row.size() - 1, ",surplus"); break;
    case 6: replace_batch("L\xFF"); break;
    // The length is given because a plain literal would end at the NUL.
    default: replace_batch(std::string_view("L\0", 2)); break;
  }
}

}  // namespace

std::uint64_t write_faulty_csv(const std::string& path, std::uint64_t rows, std::uint64_t fault_every) {
  FileWriter writer(path);
  Random random(20240611);
  writer.buffer() += csv_header;
  writer.buffer() += '\n';
  // Each row is built apart from the output buffer, since add_fault searches from the start of the
  // string and edits its end.
  std::string row;
  std::uint64_t faults = 0;
  for (std::uint64_t i = 0; i < rows; ++i) {
    row.clear();
    append_row(row, random, i);
    // With fault_every 100, rows 99, 199 and so on are changed, and the kinds start over after 800
    // rows. fault_every must not be zero.
    if (i % fault_every == fault_every - 1) add_fault(row, i, faults++);
    writer.buffer() += row;
    writer.maybe_flush();
  }
  writer.finish();
  return faults;
}

std::uint64_t write_few_rows_csv(const std::string& path, std::uint64_t rows, std::uint64_t target_bytes) {
  FileWriter writer(path);
  Random random(20240612);
  writer.buffer() += csv_header;
  writer.buffer() += '\n';
  const std::uint64_t per_row = rows == 0 ? 0 : target_bytes / rows;
  for (std::uint64_t i = 0; i < rows; ++i) {
    std::string text;
    // The 80 bytes stand for the other columns, and adding them on the left avoids an unsigned
    // wrap for small rows. With per_row 100000 the text grows to at least 99920 bytes. At 80 or
    // less it stays empty, and append_row falls back to an ordinary description.
    while (text.size() + 80 < per_row) {
      if (!text.empty()) text += ", ";
      text += pick(random, description_parts);
    }
    append_row(writer.buffer(), random, i, text);
    writer.maybe_flush();
  }
  return writer.finish();
}

}  // namespace bench
