// The one read of a record's bytes: by database index, from the handle's records map or from
// the file, compressed or not; for one record, and for a whole request with per-record work.
//
// A read takes one of two roads, chosen once per handle state. The mapped road is taken when
// the records map holds molecule 0's stored bytes (the records were committed before a mapped
// open): each record is fetched from the map when its work runs, used in place when the
// database is uncompressed and decompressed into a buffer of its task's own otherwise (or each
// distinct record once beforehand, RecordBatch::decompress_all, and freed by
// RecordBatch::release once its last position is done); index entries are read from the index in
// place (AtomDatabase::index_entries), without a lookup per record. Else the file road: every
// requested record is read and decompressed first, in one parallel batch
// (AtomDatabase::get_raw_bytes: the file opened once, positioned reads), and then handed to its
// work. On either road the work of request positions runs in request order on the calling
// thread or spread over the pool, and when several positions fail the error is that of the
// lowest one.
//
// Messages name the database index: "Missing mmap bytes for molecule {}" (uncompressed) and
// "Missing compressed bytes for molecule {}" (compressed) when the map does not hold a record
// on the mapped road (an index without an entry included), and "Index {} out of bounds" for the
// first index without an entry on the file road; file failures are Io errors, decompression
// failures Compression errors. A record is decompressed with its entry's size as the hint.
//
// Thread-safety: only reads the handle, so any number of reads may run at once. A RecordBatch
// belongs to one caller; for_each calls its work from pool threads, one position per call.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "corvelin/bytes.hpp"
#include "corvelin/error.hpp"
#include "corvelin/pool.hpp"
#include "corvelin/storage/database.hpp"
#include "corvelin/storage/flat_buffer.hpp"
#include "corvelin/storage/record_view.hpp"

namespace corvelin::storage {

enum class ReadRoad : std::uint8_t { kMapped, kFile };

// The road of reads on `db`: mapped when get_compressed_slice(0) answers something.
ReadRoad read_road(const AtomDatabase& db);

// The record of database index `index` on the mapped road: the stored range itself when the
// database is uncompressed (valid while the handle lives), else its decompression into
// `scratch`, which the result then points into. Fails with the messages above.
Result<ByteSpan> mapped_record(const AtomDatabase& db, std::uint64_t index, Bytes& scratch);

// The record of database index `index` by the road of `db`, as bytes a view can keep: on the
// mapped road a shared range of the map (uncompressed) or the record decompressed into a buffer
// of its own, on the file road the record read and decompressed (get_raw_bytes of the one
// index: "Index {} out of bounds" without an entry). Fails with the messages above.
Result<SoaBytes> read_record(const AtomDatabase& db, std::uint64_t index);

// One record of a request as its work receives it; valid during that work only.
class FetchedRecord {
 public:
  ByteSpan bytes() const { return bytes_; }
  // The record as a view keeps it: its buffer moved out (a record read from the file or
  // decompressed), or a new reference to the map around its range (an uncompressed mapped
  // record, used in place). bytes() is empty afterwards when the buffer was moved.
  // REQUIRES: called at most once per record, and only on a batch whose records are not read
  // again.
  SoaBytes keep();

 private:
  friend class RecordBatch;
  friend Result<ByteSpan> mapped_record(const AtomDatabase& db, std::uint64_t index,
                                        Bytes& scratch);
  FetchedRecord(const AtomDatabase& db, ByteSpan bytes, Bytes* owner)
      : db_(&db), bytes_(bytes), owner_(owner) {}
  // The record of `index` on the mapped road, from its index entry `entry` already looked up
  // (none without one): what mapped_record gives, as a FetchedRecord.
  static Result<FetchedRecord> from_map(const AtomDatabase& db, std::uint64_t index,
                                        const std::optional<MoleculeIndex>& entry, Bytes& scratch);

  const AtomDatabase* db_;
  ByteSpan bytes_;
  // The buffer holding bytes_, or null when bytes_ lies in the records map (or in a batch's
  // buffer of decompressed records, whose works do not keep: see decompress_all).
  Bytes* owner_;
};

// The records of one request, by the road of the handle.
class RecordBatch {
 public:
  // The records of `indices` (request order, duplicates allowed). On the file road every one
  // is read and decompressed now: the first index without an entry, in request order, fails
  // with "Index {} out of bounds" before anything is read. The mapped road reads nothing here
  // and fails on none: each fetch reads its entry from the index table in place. `db` and
  // `indices` must outlive the batch.
  static Result<RecordBatch> read(const AtomDatabase& db, std::span<const std::uint64_t> indices);

  ReadRoad road() const { return mapped_ ? ReadRoad::kMapped : ReadRoad::kFile; }
  std::size_t size() const { return indices_.size(); }

  // The most bytes the record of request position i can have, known without decompressing it:
  // its length when read or decompressed already, else its stored length or what its stored
  // bytes can decode to. A record that the map does not hold fails as its fetch does.
  Result<std::uint64_t> length_bound(std::size_t i) const;

  // On the mapped road of a compressed database, decompresses the record of every distinct
  // index of the request now, once however often it is requested (spread over the pool with
  // `parallel`), so that length_bound gives each record's exact length; a record whose fetch
  // fails keeps its error, which length_bound and the fetch of each of its positions then
  // report. Records are kept for their works up to kKeepAhead bytes in all; any further record
  // is only measured now and decompressed again by each fetch of it, so that a large request
  // never holds all its records at once. In such a request a kept record lives until every
  // position holding it is released (release), so that the records fetched again reuse its
  // memory. A request whose records all fit kKeepAhead (by their entries' sizes) has them
  // decompressed in place into one buffer of that many bytes from the process's
  // FlatBufferCache, each at its place, and they live until the batch is dropped: a buffer per
  // record cost an allocation in each task and, worse, freeing them all one by one on the
  // calling thread at the end (freeing them one by one from the pool's threads costs more
  // still: measured, it made reads of 256 molecules of 64 atoms half as slow again). When that
  // buffer cannot be had, each record gets a buffer of its own as in a larger request.
  // Nothing to do on the other roads.
  // REQUIRES: no work of the batch calls FetchedRecord::keep.
  void decompress_all(bool parallel);

  // The work of request position i is done and its record is not fetched again: a record
  // decompressed ahead is freed once every position holding it is released, when the request's
  // records did not all fit kKeepAhead (see decompress_all). Nothing to do otherwise. May be
  // called for several positions at once.
  // REQUIRES: called at most once per position, after the position's last fetch.
  void release(std::size_t i);

  // The most decompressed bytes decompress_all keeps for a request; above, records are
  // decompressed twice (measured, then fetched) rather than held.
  static constexpr std::uint64_t kKeepAhead = std::uint64_t{16} << 20;

  // Runs work(i, FetchedRecord&) -> Status for every request position i in [0, n), each right
  // after its record is fetched (a decompressed record lives until its work returns). With
  // `parallel` the positions are spread over the pool and every one runs; otherwise they run
  // in request order on the calling thread up to the first error. Either way the error is the
  // lowest failing position's; a failed fetch, or a failed allocation, is its position's error.
  // REQUIRES: n <= size(); with `parallel`, work may be called for several positions at once.
  template <class Work>
  Status for_each(std::size_t n, bool parallel, Work&& work) {
    auto one = [&](std::size_t i) -> Status {
      return guard_allocation([&]() -> Status {
        Bytes scratch;
        CORVELIN_ASSIGN_OR_RETURN(FetchedRecord record, fetch(i, scratch));
        return work(i, record);
      });
    };
    if (!parallel || n == 1) {
      for (std::size_t i = 0; i < n; ++i) CORVELIN_RETURN_IF_ERROR(one(i));
      return {};
    }
    return pool::try_parallel_for(n, one);
  }

 private:
  RecordBatch(const AtomDatabase& db, std::span<const std::uint64_t> indices, bool mapped)
      : db_(&db), indices_(indices), mapped_(mapped) {}

  // The index entry of database index `index` on the mapped road, or none without one.
  std::optional<MoleculeIndex> entry_of(std::uint64_t index) const {
    if (index >= entries_.size()) return std::nullopt;
    return entries_[index];
  }
  // The index entry of position i on the mapped road, or none without one.
  std::optional<MoleculeIndex> entry(std::size_t i) const { return entry_of(indices_[i]); }

  // The record of position i, from the map (decompressed into `scratch` when compressed) or as
  // read; the next position's record starts loading into the cache meanwhile.
  Result<FetchedRecord> fetch(std::size_t i, Bytes& scratch);

  // decompress_all's two steps: one entry of ahead_ for each of the `distinct` indices (in
  // order of first appearance), with its place in records_buffer_ when that can hold them all
  // and otherwise an entry of owned_ saying whether it is kept; then the record of distinct
  // index k, `index`, decompressed into its place (any thread, one k per call).
  void place_ahead(std::span<const std::uint64_t> distinct);
  void decompress_ahead(std::size_t k, std::uint64_t index);

  const AtomDatabase* db_;
  std::span<const std::uint64_t> indices_;
  std::vector<Bytes> records_;  // the file road's records, one per request position
  // A record of the mapped road decompressed ahead (decompress_all).
  struct Ahead {
    // The kept record's bytes as decompressed: a prefetch of the next position may read the
    // span at any time, even while the record is released.
    ByteSpan bytes;
    std::uint64_t length = 0;
    std::uint64_t offset = 0;      // its place in records_buffer_ (when that holds the records)
    std::unique_ptr<Error> error;  // the fetch's error, or null
  };
  // A record decompressed ahead into a buffer of its own (records_buffer_ is empty).
  struct Owned {
    Bytes record;                      // empty unless kept, and once released
    std::atomic<std::size_t> uses{0};  // request positions holding it that are not released
    bool kept = false;
  };
  // Empty, or after decompress_all: the entry in ahead_ of each request position, and one
  // entry per distinct index of the request in ahead_ and, unless records_buffer_ holds the
  // records, in owned_. Entries are written by decompress_all and only read afterwards, but
  // for the counts of uses and the release of owned records.
  std::vector<std::size_t> slot_;
  std::unique_ptr<Ahead[]> ahead_;
  std::unique_ptr<Owned[]> owned_;
  bool release_each_ = false;  // release frees records (decompress_all measured some only)
  // Empty, or every record decompressed ahead, each at its Ahead::offset (decompress_all).
  FlatBuffer records_buffer_;
  IndexEntries entries_;  // the mapped road's index, read in place
  bool mapped_;
};

}  // namespace corvelin::storage
