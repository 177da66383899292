// The one read of a record's bytes: the road, the mapped fetch and the request batch.
#include "corvelin/storage/record_read.hpp"

#include <string>
#include <string_view>

#include "corvelin/compression.hpp"

namespace corvelin::storage {
namespace {

// The mapped road's message for a record of `index` that the map does not hold: "Missing
// compressed bytes for molecule {}" or, uncompressed, "Missing mmap bytes for molecule {}".
std::unexpected<Error> not_in_map(const AtomDatabase& db, std::uint64_t index) {
  return invalid_data("Missing " +
                      std::string(db.compression().is_compressed() ? "compressed" : "mmap") +
                      " bytes for molecule " + std::to_string(index));
}

// The stored bytes of a record in the records map, from its index entry already looked up (as
// get_compressed_slice answers): none without an entry or when the map does not hold them.
std::optional<ByteSpan> stored_range(const AtomDatabase& db,
                                     const std::optional<MoleculeIndex>& entry) {
  if (!entry) return std::nullopt;
  return db.map_range(*entry);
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
  CORVELIN_ASSIGN_OR_RETURN(const FetchedRecord record,
                            FetchedRecord::from_map(db, index, db.entry(index), scratch));
  return record.bytes();
}

Result<FetchedRecord> FetchedRecord::from_map(const AtomDatabase& db, std::uint64_t index,
                                              const std::optional<MoleculeIndex>& entry,
                                              Bytes& scratch) {
  const std::optional<ByteSpan> stored = stored_range(db, entry);
  if (!stored) return not_in_map(db, index);
  const CompressionType compression = db.compression();
  if (!compression.is_compressed()) return FetchedRecord(db, *stored, nullptr);  // in place
  // The entry's size is the hint: decompression allocates the record once.
  CORVELIN_ASSIGN_OR_RETURN(scratch, decompress(*stored, compression, entry->uncompressed_size));
  return FetchedRecord(db, scratch, &scratch);
}

Result<SoaBytes> read_record(const AtomDatabase& db, std::uint64_t index) {
  if (read_road(db) == ReadRoad::kFile) {
    CORVELIN_ASSIGN_OR_RETURN(std::vector<Bytes> records,
                              db.get_raw_bytes(std::span<const std::uint64_t>(&index, 1)));
    return SoaBytes(std::move(records.front()));  // one buffer per requested index
  }
  if (!db.compression().is_compressed()) {
    std::optional<SharedMmapBytes> shared = db.get_shared_mmap_bytes(index);
    if (!shared) return not_in_map(db, index);
    return SoaBytes(std::move(*shared));
  }
  Bytes record;
  CORVELIN_RETURN_IF_ERROR(mapped_record(db, index, record));
  return SoaBytes(std::move(record));
}

SoaBytes FetchedRecord::keep() {
  if (owner_ == nullptr) return SoaBytes(db_->share_map_range(bytes_));
  bytes_ = {};
  return SoaBytes(std::move(*owner_));  // the view takes the buffer over
}

Result<RecordBatch> RecordBatch::read(const AtomDatabase& db,
                                      std::span<const std::uint64_t> indices) {
  RecordBatch batch(db, indices, read_road(db) == ReadRoad::kMapped);
  if (batch.mapped_) {
    batch.entries_ = db.index_entries();
  } else {
    CORVELIN_ASSIGN_OR_RETURN(batch.records_, db.get_raw_bytes(indices));
  }
  return batch;
}

void RecordBatch::decompress_all(bool parallel) {
  if (!mapped_ || !db_->compression().is_compressed()) return;
  decompressed_.assign(indices_.size(), Bytes());
  auto one = [&](std::size_t i) {
    Result<Bytes>& out = decompressed_[i];
    out = guard_allocation([&]() -> Result<Bytes> {
      Bytes record;
      CORVELIN_RETURN_IF_ERROR(FetchedRecord::from_map(*db_, indices_[i], entry(i), record));
      return record;
    });
  };
  if (parallel && indices_.size() > 1) {
    pool::parallel_for(indices_.size(), one);
  } else {
    for (std::size_t i = 0; i < indices_.size(); ++i) one(i);
  }
}

Result<std::uint64_t> RecordBatch::length_bound(std::size_t i) const {
  if (!mapped_) return records_[i].size();
  if (!decompressed_.empty()) {
    const Result<Bytes>& record = decompressed_[i];
    if (!record) return std::unexpected(record.error());
    return record->size();
  }
  const std::optional<MoleculeIndex> e = entry(i);
  const std::optional<ByteSpan> stored = stored_range(*db_, e);
  if (!stored) return not_in_map(*db_, indices_[i]);
  return decompressed_size_bound(*stored, db_->compression(), e->uncompressed_size);
}

Result<FetchedRecord> RecordBatch::fetch(std::size_t i, Bytes& scratch) {
  const bool has_next = i + 1 < indices_.size();
  if (!mapped_) {
    if (has_next) prefetch(records_[i + 1]);
    return FetchedRecord(*db_, records_[i], &records_[i]);
  }
  if (!decompressed_.empty()) {
    if (has_next && decompressed_[i + 1]) prefetch(*decompressed_[i + 1]);
    Result<Bytes>& record = decompressed_[i];
    if (!record) return std::unexpected(record.error());
    return FetchedRecord(*db_, *record, &*record);
  }
  if (has_next) {
    if (const std::optional<ByteSpan> next = stored_range(*db_, entry(i + 1))) prefetch(*next);
  }
  return FetchedRecord::from_map(*db_, indices_[i], entry(i), scratch);
}

}  // namespace corvelin::storage
