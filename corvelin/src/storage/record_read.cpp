// The one read of a record's bytes: the road, the mapped fetch and the request batch.
#include "corvelin/storage/record_read.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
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

// How much of the next record prefetch loads: its first few KiB, where a walk through it
// starts (the atom count, and in all but the largest records the section heads).
constexpr std::size_t kPrefetchBytes = 4096;

// Starts loading the start of `bytes` into the cache. The records of a random request are cold,
// and a walk through a record waits on one cache miss after another (each section header is
// found only after the one before it), so the next record is fetched while this one is worked
// on. Payloads are read in long sequential runs, which the hardware prefetches by itself.
// Always inlined: GCC takes a function that only prefetches for one without effects ("looping
// pure", as __builtin_prefetch writes nothing) and deletes every call to it, so an outlined copy
// would prefetch nothing (GCC 12 at -O2 outlined it once it took the std::min).
[[gnu::always_inline]] inline void prefetch(ByteSpan bytes) {
  const std::size_t end = std::min(bytes.size(), kPrefetchBytes);
  for (std::size_t at = 0; at < end; at += 64) __builtin_prefetch(bytes.data() + at);
}

// The distinct values of `indices` in order of first appearance (`distinct`), and for each
// position the place of its value among them (an open-addressing table of twice the positions).
std::vector<std::size_t> distinct_slots(std::span<const std::uint64_t> indices,
                                        std::vector<std::uint64_t>& distinct) {
  constexpr std::size_t kFree = SIZE_MAX;
  const std::size_t capacity = std::bit_ceil(std::max<std::size_t>(16, 2 * indices.size()));
  const int shift = 64 - std::countr_zero(capacity);
  std::vector<std::size_t> table(capacity, kFree);
  std::vector<std::size_t> slots(indices.size());
  distinct.reserve(indices.size());
  for (std::size_t i = 0; i < indices.size(); ++i) {
    const std::uint64_t index = indices[i];
    std::size_t at = static_cast<std::size_t>((index * 0x9E3779B97F4A7C15ull) >> shift);
    while (table[at] != kFree && distinct[table[at]] != index) at = (at + 1) & (capacity - 1);
    if (table[at] == kFree) {
      table[at] = distinct.size();
      distinct.push_back(index);
    }
    slots[i] = table[at];
  }
  return slots;
}

// The record of `index` on the mapped road of a compressed database, from its index entry
// `entry` already looked up, decompressed into `out` (its entry's size): the bytes written, or
// the error FetchedRecord::from_map gives for it.
Result<ByteSpan> decompress_mapped_into(const AtomDatabase& db, std::uint64_t index,
                                        const std::optional<MoleculeIndex>& entry,
                                        std::span<std::uint8_t> out) {
  const std::optional<ByteSpan> stored = stored_range(db, entry);
  if (!stored) return not_in_map(db, index);
  CORVELIN_ASSIGN_OR_RETURN(const std::size_t length,
                            decompress_into(*stored, db.compression(), out));
  return ByteSpan(out.first(length));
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
  std::vector<std::uint64_t> distinct;
  slot_ = distinct_slots(indices_, distinct);
  place_ahead(distinct);
  auto one = [&](std::size_t k) { decompress_ahead(k, distinct[k]); };
  if (parallel && distinct.size() > 1) {
    pool::parallel_for(distinct.size(), one);
  } else {
    for (std::size_t k = 0; k < distinct.size(); ++k) one(k);
  }
}

void RecordBatch::place_ahead(std::span<const std::uint64_t> distinct) {
  const std::size_t n = distinct.size();
  ahead_ = std::make_unique<Ahead[]>(n);
  // A record decompresses to at most its entry's size (decompress refuses more): each has that
  // much room, after the records before it in request order.
  std::uint64_t total = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const std::optional<MoleculeIndex> e = entry_of(distinct[k]);
    ahead_[k].offset = total;
    total += e ? e->uncompressed_size : 0;
  }
  release_each_ = total > kKeepAhead;
  if (!release_each_ && total > 0) {
    // All fit kKeepAhead: one buffer holds them, each decompressed in place.
    Result<FlatBuffer> buffer = FlatBuffer::uninitialized(total, "decompressed records");
    if (buffer) records_buffer_ = *std::move(buffer);
  }
  if (!records_buffer_.empty()) return;
  // A buffer of its own for each record whose room ends within kKeepAhead; the others are only
  // measured.
  owned_ = std::make_unique<Owned[]>(n);
  for (std::size_t k = 0; k < n; ++k) {
    owned_[k].kept = (k + 1 < n ? ahead_[k + 1].offset : total) <= kKeepAhead;
  }
  if (release_each_) {
    for (const std::size_t k : slot_) owned_[k].uses.fetch_add(1, std::memory_order_relaxed);
  }
}

void RecordBatch::decompress_ahead(std::size_t k, std::uint64_t index) {
  Ahead& ahead = ahead_[k];
  const std::optional<MoleculeIndex> e = entry_of(index);
  // At its place in records_buffer_, else in a buffer of its own.
  Result<ByteSpan> record = guard_allocation([&]() -> Result<ByteSpan> {
    if (!owned_) {
      const std::span<std::uint8_t> place(records_buffer_.data() + ahead.offset,
                                          e ? e->uncompressed_size : 0);
      return decompress_mapped_into(*db_, index, e, place);
    }
    Bytes& bytes = owned_[k].record;
    CORVELIN_RETURN_IF_ERROR(FetchedRecord::from_map(*db_, index, e, bytes));
    return ByteSpan(bytes);
  });
  if (!record) {
    ahead.error = std::make_unique<Error>(std::move(record).error());
    return;
  }
  ahead.length = record->size();
  if (owned_ && !owned_[k].kept) {
    Bytes().swap(owned_[k].record);  // measured only: fetched again
  } else {
    ahead.bytes = *record;
  }
}

void RecordBatch::release(std::size_t i) {
  if (!release_each_) return;
  Owned& owned = owned_[slot_[i]];
  // The last position holding the record frees it; every other one has finished with it.
  if (owned.uses.fetch_sub(1, std::memory_order_acq_rel) == 1) Bytes().swap(owned.record);
}

Result<std::uint64_t> RecordBatch::length_bound(std::size_t i) const {
  if (!mapped_) return records_[i].size();
  if (ahead_) {
    const Ahead& ahead = ahead_[slot_[i]];
    if (ahead.error) return std::unexpected(*ahead.error);
    return ahead.length;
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
  if (ahead_) {
    // Empty unless kept; a released record's memory is never read.
    if (has_next) prefetch(ahead_[slot_[i + 1]].bytes);
    const std::size_t k = slot_[i];
    const Ahead& ahead = ahead_[k];
    if (ahead.error) return std::unexpected(*ahead.error);
    // In records_buffer_, or in a buffer of its own when kept.
    if (!owned_) return FetchedRecord(*db_, ahead.bytes, nullptr);
    if (owned_[k].kept) return FetchedRecord(*db_, ahead.bytes, &owned_[k].record);
    // Measured only: decompressed again, as it was then.
  } else if (has_next) {
    if (const std::optional<ByteSpan> next = stored_range(*db_, entry(i + 1))) prefetch(*next);
  }
  return FetchedRecord::from_map(*db_, indices_[i], entry(i), scratch);
}

}  // namespace corvelin::storage
