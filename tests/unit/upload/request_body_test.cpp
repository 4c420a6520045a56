// Request bodies are written sixteen bytes at a time and through room made
// in advance. Every byte value, at every place of a value of every length
// around the block size, must come out exactly as the plain rule says:
// '"', '\' and control characters escaped, every other byte as it is.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "upload/request_body.h"

namespace lodestow {
namespace {

std::string plain_json_string(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          static constexpr char hex[] = "0123456789abcdef";
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

TEST(RequestBody, EveryByteAtEveryPlaceIsWrittenAsThePlainRuleSays) {
  std::vector<std::size_t> lengths = {31, 33, 64};
  for (std::size_t length = 1; length <= 24; ++length) lengths.push_back(length);
  for (int byte = 0; byte < 256; ++byte) {
    for (std::size_t length : lengths) {
      for (std::size_t at = 0; at < length; at += (length > 24 ? 7 : 1)) {
        // In a block of exactly its length, so that a read past the value shows under ASan.
        const auto bytes = std::make_unique<char[]>(length);
        std::fill_n(bytes.get(), length, 'a');
        bytes[at] = static_cast<char>(byte);
        const std::string_view value(bytes.get(), length);
        std::string out = "x";
        append_json_string(out, value);
        ASSERT_EQ(out, "x" + plain_json_string(value)) << "byte " << byte << " at " << at << " of " << length;
      }
    }
  }
  // An escaped byte followed by others that are not escaped: what is found
  // after the first escape must not be taken for another (a word scan's
  // borrow from the escaped byte marks the next, a space, in a whole word).
  for (std::size_t length = 2; length <= 40; ++length) {
    for (std::size_t at = 0; at + 1 < length; ++at) {
      for (char escaped : {'\n', '\x1F', '"', '\\'}) {
        const auto bytes = std::make_unique<char[]>(length);
        std::fill_n(bytes.get(), length, ' ');
        bytes[at] = escaped;
        const std::string_view value(bytes.get(), length);
        std::string out;
        append_json_string(out, value);
        ASSERT_EQ(out, plain_json_string(value)) << "escape at " << at << " of " << length;
      }
    }
  }
  std::string every_escape(300, '\0');
  for (std::size_t i = 0; i < every_escape.size(); ++i) every_escape[i] = static_cast<char>(i % 0x23);
  std::string out;
  append_json_string(out, every_escape);
  EXPECT_EQ(out, plain_json_string(every_escape));
}

TEST(RequestBody, BodiesOfManyItemsMatchThePlainRule) {
  std::vector<std::string> names = {"extended_id", "na\"me", "note"};
  Header header(Fields(names.begin(), names.end()));
  RequestBody body;
  for (int round = 0; round < 2; ++round) {  // the buffer is reused for the next body
    body.start("extended_id");
    std::string expected = "{\"data_key\": \"extended_id\", \"items\": [";
    for (int row = 0; row < 500; ++row) {
      const std::string key = "K" + std::to_string(row);
      const std::string note = std::string(static_cast<std::size_t>(row % 40), '\n') + "\xC3\xA9\"" + key;
      std::vector<std::string> values = {"https://h/x/" + key, std::string(static_cast<std::size_t>(row), 'v'), note};
      if (row % 3 == 0) values.pop_back();
      body.add_item(header, Fields(values.begin(), values.end()), 0, key);
      expected += row == 0 ? "{" : ", {";
      expected += "\"extended_id\": " + plain_json_string(key) + ", \"na\\\"me\": " + plain_json_string(values[1]) +
                  ", \"note\": " + (row % 3 == 0 ? std::string("null") : plain_json_string(note)) + "}";
    }
    EXPECT_EQ(body.finish(), expected + "]}");
  }
}

}  // namespace
}  // namespace lodestow
