/*
 * Builds the upload file and the matching list of expected keys, both from one set of refused row
 * numbers, so that file and expectation agree.
 */
#include "crash/crash_rows.h"

#include <cstdio>
#include <set>

#include "support/sandbox.h"

namespace lodestow::testing {
namespace {

// Rows by key number.
const std::set<std::size_t> refused_rows = {499, 7000, 7001, 13998};

}  // namespace

std::string crash_csv(std::size_t rows, bool with_refused) {
  std::string text = make_csv(rows);
  if (!with_refused) return text;
  for (std::size_t row : refused_rows) {
    char key[32];
    std::snprintf(key, sizeof key, "K%010zu,", row);
    // The trailing comma ties the match to the key column; the text up to the next comma is then
    // replaced.
    const auto line = text.find(key);
    const auto lot = line + std::string(key).size();
    text.replace(lot, text.find(',', lot) - lot, crash_refused_lot);
  }
  return text;
}

std::vector<std::string> crash_keys(std::size_t rows, bool without_refused) {
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < rows; ++i) {
    if (without_refused && refused_rows.count(i) > 0) continue;
    char key[32];
    // Zero padding, as in K0000000499, makes sorted order equal file order.
    std::snprintf(key, sizeof key, "K%010zu", i);
    keys.emplace_back(key);
  }
  return keys;
}

}  // namespace lodestow::testing
