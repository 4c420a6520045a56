#include "upload/request_body.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "base/json_escape.h"

namespace lodestow {
namespace {

constexpr std::array<bool, 256> make_escape_table() {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[static_cast<std::size_t>(c)] = true;
  table['"'] = true;
  table['\\'] = true;
  return table;
}
constexpr auto needs_escape = make_escape_table();

// The bytes of an eight-byte word (read little-endian) that JSON needs
// escaped, each marked by its top bit. The lowest mark is always a byte that
// needs it; marks above it may be false (a borrow runs on), so only the
// lowest is used.
std::uint64_t escape_marks(std::uint64_t word) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t tops = 0x8080808080808080ULL;
  auto zero_bytes = [](std::uint64_t v) { return (v - ones) & ~v & tops; };
  const std::uint64_t controls = (word - 0x20 * ones) & ~word & tops;
  return controls | zero_bytes(word ^ ('"' * ones)) | zero_bytes(word ^ ('\\' * ones));
}

std::uint64_t load_word(const char* at) {
  std::uint64_t word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

// The first byte at or after pos that JSON needs escaped; size when there
// is none. Sixteen bytes at a time, and the last bytes in one block that
// ends at the text's end (overlapping bytes already seen): values are
// scanned on every row of an upload, most are shorter than a block, and
// almost none needs escaping. No byte outside the text is read.
std::size_t find_escape(const char* data, std::size_t pos, std::size_t size) {
#if defined(__SSE2__)
  const __m128i quotes = _mm_set1_epi8('"');
  const __m128i backslashes = _mm_set1_epi8('\\');
  const __m128i last_control = _mm_set1_epi8(0x1F);
  auto block_hits = [&](std::size_t at) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
    // A byte is a control character when the unsigned minimum with 0x1F leaves it unchanged.
    const __m128i controls = _mm_cmpeq_epi8(_mm_min_epu8(block, last_control), block);
    const __m128i hits =
        _mm_or_si128(controls, _mm_or_si128(_mm_cmpeq_epi8(block, quotes), _mm_cmpeq_epi8(block, backslashes)));
    return static_cast<unsigned>(_mm_movemask_epi8(hits));
  };
  for (; pos + 16 <= size; pos += 16) {
    if (const unsigned mask = block_hits(pos); mask != 0) return pos + static_cast<std::size_t>(__builtin_ctz(mask));
  }
  if (pos == size) return size;
  if (size >= 16) {
    const std::size_t at = size - 16;
    const unsigned mask = block_hits(at) >> (pos - at);
    return mask != 0 ? pos + static_cast<std::size_t>(__builtin_ctz(mask)) : size;
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    for (; pos + 8 <= size; pos += 8) {
      if (const std::uint64_t marks = escape_marks(load_word(data + pos)); marks != 0) {
        return pos + static_cast<std::size_t>(__builtin_ctzll(marks) / 8);
      }
    }
    if (pos < size && size >= 8) {
      // The bytes before pos are shifted out before the marks are made: a
      // byte there needing escape could mark a later one falsely. The zero
      // bytes shifted in mark the text's end.
      const std::size_t at = size - 8;
      const std::uint64_t marks = escape_marks(load_word(data + at) >> (8 * (pos - at)));
      return pos + static_cast<std::size_t>(__builtin_ctzll(marks) / 8);
    }
  }
  for (; pos < size; ++pos) {
    if (needs_escape[static_cast<unsigned char>(data[pos])]) return pos;
  }
  return size;
}

// The most bytes text can take as a JSON string: every byte escaped as \u00XX, and the quotes.
constexpr std::size_t most_json_bytes(std::size_t text_bytes) { return 6 * text_bytes + 2; }

// Writes text as a quoted JSON string at out, which has room for
// most_json_bytes(text.size()); returns the end of what was written.
char* write_json_string(char* out, std::string_view text) {
  *out++ = '"';
  std::size_t done = 0;
  for (;;) {
    const std::size_t stop = find_escape(text.data(), done, text.size());
    std::memcpy(out, text.data() + done, stop - done);
    out += stop - done;
    if (stop == text.size()) break;
    out += write_json_escape(out, static_cast<unsigned char>(text[stop]));
    done = stop + 1;
  }
  *out++ = '"';
  return out;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  const std::size_t size = out.size();
  out.resize(size + most_json_bytes(text.size()));
  char* end = write_json_string(out.data() + size, text);
  out.resize(static_cast<std::size_t>(end - out.data()));
}

char* RequestBody::room_for(std::size_t bytes) {
  if (capacity_ - size_ < bytes) {
    // The buffer serves every batch of the run: it grows during the first
    // few items and then stays.
    const std::size_t capacity = std::max(2 * capacity_, size_ + bytes);
    auto grown = std::make_unique_for_overwrite<char[]>(capacity);
    if (size_ > 0) std::memcpy(grown.get(), text_.get(), size_);
    text_ = std::move(grown);
    capacity_ = capacity;
  }
  return text_.get() + size_;
}

void RequestBody::start(std::string_view data_key) {
  size_ = 0;
  append("{\"data_key\": ");
  char* out = room_for(most_json_bytes(data_key.size()));
  size_ = static_cast<std::size_t>(write_json_string(out, data_key) - text_.get());
  append(", \"items\": [");
  first_item_ = true;
  names_of_ = nullptr;
}

void RequestBody::use_names_of(const Header& header) {
  names_of_ = &header;
  name_texts_.clear();
  name_bytes_ = 0;
  for (const std::string& name : header.names()) {
    std::string text = name_texts_.empty() ? "" : ", ";
    append_json_string(text, name);
    text += ": ";
    name_bytes_ += text.size();
    name_texts_.push_back(std::move(text));
  }
}

// Rows reaching here passed the shape check, so their header names no field
// twice and each column is one entry.
void RequestBody::add_item(const Header& header, const Fields& fields, std::size_t key_column,
                           std::string_view key_value) {
  if (names_of_ != &header) use_names_of(header);
  const std::size_t columns = name_texts_.size();
  std::size_t room = 4 + name_bytes_ + most_json_bytes(key_value.size()) + 4 * columns;  // ", {" "}" and nulls
  for (std::size_t column = 0; column < columns && column < fields.size(); ++column) {
    room += most_json_bytes(fields[column].size());
  }
  char* out = room_for(room);
  if (!first_item_) {
    std::memcpy(out, ", ", 2);
    out += 2;
  }
  first_item_ = false;
  last_item_begin_ = static_cast<std::size_t>(out - text_.get());
  *out++ = '{';
  for (std::size_t column = 0; column < columns; ++column) {
    const std::string& name = name_texts_[column];
    std::memcpy(out, name.data(), name.size());
    out += name.size();
    if (column == key_column) {
      out = write_json_string(out, key_value);
    } else if (column < fields.size()) {
      out = write_json_string(out, fields[column]);
    } else {
      std::memcpy(out, "null", 4);
      out += 4;
    }
  }
  *out++ = '}';
  size_ = static_cast<std::size_t>(out - text_.get());
}

std::string_view RequestBody::finish() {
  append("]}");
  return {text_.get(), size_};
}

}  // namespace lodestow
