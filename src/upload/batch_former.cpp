#include "upload/batch_former.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "csv/file_identity.h"

namespace lodestow {
namespace {

// A batch's rows are reserved up front, to this many: a larger --chunk-size
// grows its vector as rows come.
constexpr std::size_t max_rows_reserved = 4096;

}  // namespace

BatchFormer::BatchFormer(const PostingRun& run, const PendingPlan& plan)
    : run_(run), rows_(run, plan), digests_(run.header, rows_.key_column()) {}

BatchPart BatchFormer::next(std::size_t batch_number) {
  BatchPart batch;
  batch.batch = batch_number;
  batch.rows.reserve(std::min<std::size_t>(run_.chunk_size, max_rows_reserved));
  body_.start(run_.key);
  digests_.clear();
  std::optional<std::size_t> block;
  while (batch.rows.size() < run_.chunk_size && rows_.next()) {
    if (block && rows_.batches_are_blocks() && rows_.block() != *block) {
      rows_.put_back();
      break;
    }
    block = rows_.block();
    body_.add_item(run_.header, rows_.fields(), rows_.key_column(), rows_.key_value());
    digests_.add(rows_.fields(), rows_.key_value());
    batch.rows.push_back({rows_.row_number(), rows_.line(), rows_.record(), std::string(rows_.key_value()),
                          body_.last_item_begin(), body_.last_item_end(), 0});
  }
  const std::vector<std::uint64_t>& digests = digests_.digests();
  for (std::size_t i = 0; i < batch.rows.size(); ++i) batch.rows[i].digest = digests[i];
  // Rows were read for this batch: they must be rows of the checked file.
  if (batch.rows.empty()) csv_file_changed();
  run_.checked_file.confirm_unchanged();
  batch.body = std::string(body_.finish());
  batch.range_begin = batch.rows.front().row;
  batch.range_end = batch.rows.back().row + 1;
  if (rows_.batches_are_blocks()) {
    batch.range_begin -= (batch.range_begin - 1) % run_.chunk_size;
    batch.range_end = batch.range_begin + run_.chunk_size;
  }
  return batch;
}

}  // namespace lodestow
