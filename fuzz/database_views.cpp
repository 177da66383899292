#include "database_views.hpp"

#include <numeric>
#include <vector>

#include "corvelin/storage/record_read.hpp"
#include "corvelin/storage/record_view.hpp"
#include "view_exercise.hpp"

namespace corvelin::fuzz {

std::uint64_t read_as_views(const storage::AtomDatabase& db,
                            std::span<const std::uint64_t> indices) {
  const auto context = storage::SoaContext::from_database(db);
  if (!context || indices.empty()) return 0;
  auto batch = storage::RecordBatch::read(db, indices);
  if (!batch) return 0;
  // Every position runs: a record that cannot be had or parsed is skipped, the others are
  // exercised all the same.
  std::vector<std::uint64_t> touched(indices.size());
  (void)batch->for_each(indices.size(), /*parallel=*/true,
                        [&](std::size_t i, storage::FetchedRecord& record) -> Status {
                          auto view = storage::SoaMoleculeView::from_storage(
                              record.keep(), context->positions_stride, context->positions_type);
                          if (view) touched[i] = exercise_view(*view, db.record_format());
                          return {};
                        });
  return std::accumulate(touched.begin(), touched.end(), std::uint64_t{0});
}

}  // namespace corvelin::fuzz
