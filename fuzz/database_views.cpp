#include "database_views.hpp"

#include "corvelin/storage/record_view.hpp"
#include "view_exercise.hpp"

namespace corvelin::fuzz {
namespace {

using storage::SoaBytes;
using storage::SoaMoleculeView;

// A record of the map as the extension views it: an uncompressed record shared in place, a
// compressed one decompressed into the view's own buffer.
Result<SoaMoleculeView> mapped_view(const storage::AtomDatabase& db, std::uint64_t index,
                                    const storage::SoaContext& context) {
  if (db.compression().is_compressed()) {
    const auto stored = db.get_compressed_slice(index);
    const auto size = db.uncompressed_size(index);
    if (!stored || !size) return invalid_data("not in the map");
    CORVELIN_ASSIGN_OR_RETURN(Bytes record, decompress(*stored, db.compression(), *size));
    return SoaMoleculeView::from_bytes(std::move(record), context);
  }
  auto shared = db.get_shared_mmap_bytes(index);
  if (!shared) return invalid_data("not in the map");
  return SoaMoleculeView::from_storage(SoaBytes(std::move(*shared)), context.positions_stride,
                                       context.positions_type);
}

}  // namespace

std::uint64_t read_as_views(const storage::AtomDatabase& db,
                            std::span<const std::uint64_t> indices) {
  const auto context = storage::SoaContext::from_database(db);
  if (!context || indices.empty()) return 0;
  std::uint64_t touched = 0;
  if (db.get_compressed_slice(0)) {
    for (const std::uint64_t i : indices) {
      if (auto view = mapped_view(db, i, *context)) {
        touched += exercise_view(*view, db.record_format());
      }
    }
    return touched;
  }
  if (auto records = db.get_raw_bytes(indices)) {
    for (Bytes& record : *records) {
      if (auto view = SoaMoleculeView::from_bytes(std::move(record), *context)) {
        touched += exercise_view(*view, db.record_format());
      }
    }
  }
  return touched;
}

}  // namespace corvelin::fuzz
