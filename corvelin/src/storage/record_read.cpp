// The one read of a record's bytes: the road, the mapped fetch and the request batch.
#include "corvelin/storage/record_read.hpp"

#include <string>
#include <string_view>

#include "corvelin/compression.hpp"

namespace corvelin::storage {
namespace {

std::unexpected<Error> missing(std::string_view what, std::uint64_t index) {
  return invalid_data("Missing " + std::string(what) + " for molecule " + std::to_string(index));
}

// The stored bytes of `index` in the records map, or the mapped road's message.
Result<ByteSpan> stored_in_map(const AtomDatabase& db, std::uint64_t index) {
  if (const std::optional<ByteSpan> stored = db.get_compressed_slice(index)) return *stored;
  return missing(db.compression().is_compressed() ? "compressed bytes" : "mmap bytes", index);
}

// The decompressed size the index gives for `index`.
Result<std::uint32_t> size_hint(const AtomDatabase& db, std::uint64_t index) {
  if (const std::optional<std::uint32_t> size = db.uncompressed_size(index)) return *size;
  return missing("uncompressed size", index);
}

// Starts loading `bytes` into the cache. The records of a random request are cold, and a walk
// through a record waits on one cache miss after another (each section header is found only
// after the one before it), so the next record is fetched while this one is worked on.
void prefetch(ByteSpan bytes) {
  for (std::size_t at = 0; at < bytes.size(); at += 64) __builtin_prefetch(bytes.data() + at);
}

}  // namespace

ReadRoad read_road(const AtomDatabase& db) {
  return db.get_compressed_slice(0) ? ReadRoad::kMapped : ReadRoad::kFile;
}

Result<ByteSpan> mapped_record(const AtomDatabase& db, std::uint64_t index, Bytes& scratch) {
  CORVELIN_ASSIGN_OR_RETURN(const ByteSpan stored, stored_in_map(db, index));
  const CompressionType compression = db.compression();
  if (!compression.is_compressed()) return stored;
  CORVELIN_ASSIGN_OR_RETURN(const std::uint32_t size, size_hint(db, index));
  CORVELIN_ASSIGN_OR_RETURN(scratch, decompress(stored, compression, size));
  return ByteSpan(scratch);
}

SoaBytes FetchedRecord::keep() {
  if (owner_ == nullptr) return SoaBytes(db_->share_map_range(bytes_));
  bytes_ = {};
  return SoaBytes(std::move(*owner_));  // the view takes the buffer over
}

Result<RecordBatch> RecordBatch::read(const AtomDatabase& db,
                                      std::span<const std::uint64_t> indices) {
  RecordBatch batch(db, indices, read_road(db) == ReadRoad::kMapped);
  if (!batch.mapped_) {
    CORVELIN_ASSIGN_OR_RETURN(batch.records_, db.get_raw_bytes(indices));
  }
  return batch;
}

Result<std::uint64_t> RecordBatch::length_bound(std::size_t i) const {
  if (!mapped_) return records_[i].size();
  const std::uint64_t index = indices_[i];
  CORVELIN_ASSIGN_OR_RETURN(const ByteSpan stored, stored_in_map(*db_, index));
  const CompressionType compression = db_->compression();
  if (!compression.is_compressed()) return stored.size();
  CORVELIN_ASSIGN_OR_RETURN(const std::uint32_t size, size_hint(*db_, index));
  return decompressed_size_bound(stored, compression, size);
}

Result<FetchedRecord> RecordBatch::fetch(std::size_t i, Bytes& scratch) {
  const bool has_next = i + 1 < indices_.size();
  if (!mapped_) {
    if (has_next) prefetch(records_[i + 1]);
    return FetchedRecord(*db_, records_[i], &records_[i]);
  }
  if (has_next) {
    if (const auto next = db_->get_compressed_slice(indices_[i + 1])) prefetch(*next);
  }
  CORVELIN_ASSIGN_OR_RETURN(const ByteSpan bytes, mapped_record(*db_, indices_[i], scratch));
  // A compressed record was decompressed into `scratch`; an uncompressed one lies in the map.
  return FetchedRecord(*db_, bytes, db_->compression().is_compressed() ? &scratch : nullptr);
}

}  // namespace corvelin::storage
