// The one append: the records of an append come from one RecordSource, and one writer takes
// them to the end of the file window by window.
//
// Every append goes plan -> prepare -> write -> install (AtomDatabase, database_append.cpp and
// append.cpp):
//   plan     the records' sizes, with every check of the record writer run (nothing fails
//            later but memory and the file), and their schema;
//   prepare  the read-only refusal, the tail cut, the record format and the merged lock (the
//            handle does not change yet, but for a completed tail cut);
//   write    windows of records side by side: the next window is made (records built or copied,
//            compressed) while the calling thread writes the one before and hands it to the
//            system's write-back; the last window is left to the commit's sync;
//   install  the index entries, the lock and the record format, once every record is in the
//            file.
// All or nothing: a failure before the first byte is written leaves the handle as it was; any
// failure after it (a write, a write-back request, a window that cannot be made, the index)
// poisons the handle as a failed write does: nothing is installed, the handle refuses to write
// until the file is opened again, and opening it again gives the last commit.
//
// Thread-safety: a source is read by the writer's calling thread and by pool threads at once;
// produce() runs for one window at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "corvelin/bytes.hpp"
#include "corvelin/error.hpp"
#include "corvelin/storage/soa.hpp"

namespace corvelin::storage {

// Guards what the parts of a list borrow while an append reads them: acquire() before a window's
// parts are read and release() after, on the calling thread. Nothing else of the append (no
// compression, no write) runs while it is held. (The extension holds the interpreter lock in
// between, so that other Python threads run while the records are compressed and written.)
// The calling thread waits for the pool while it holds the guard, so no pool task may take it
// (the pool's rule, pool.hpp): a guarded source is produced on the calling thread only.
class PartsGuard {
 public:
  virtual ~PartsGuard() = default;
  virtual void acquire() = 0;
  virtual void release() = 0;
};

// The records of one append, in the order they are written.
class RecordSource {
 public:
  virtual ~RecordSource() = default;
  // The uncompressed size of every record, after every check of the record writer.
  virtual std::span<const std::size_t> sizes() const = 0;
  virtual std::uint64_t n_atoms(std::size_t i) const = 0;
  // Writes records first .. last - 1 side by side into `out`, which holds exactly their sizes.
  // Fails when memory runs out, and when a record is no longer what sizes() measured (its
  // parts changed since: the record builder's error, or "Record of {} bytes does not fit its
  // place of {} bytes"); records stored as they are never fail. Either failure poisons the
  // handle once a window is in the file. May run parallel loops on the pool.
  virtual Status produce(std::size_t first, std::size_t last,
                         std::span<std::uint8_t> out) const = 0;
  // Where records from `first` on already lie side by side in memory: the end (at most `last`)
  // of that run and its bytes; an empty run when record `first` is not in memory.
  virtual ByteSpan in_place(std::size_t first, std::size_t last, std::size_t& end) const {
    (void)last;
    end = first;
    return {};
  }
  // Held while produce() runs; null when nothing needs guarding.
  virtual PartsGuard* guard() const { return nullptr; }
};

// Records given as the record writer's parts (molecules, stacked batches), built when produced:
// on the pool when the list has `parallel_from` records or more, else in order on the calling
// thread. REQUIRES: `list`, `sizes` (record_sizes) and `guard` outlive the source.
class PartsSource final : public RecordSource {
 public:
  PartsSource(const RecordPartsList& list, std::span<const std::size_t> sizes,
              std::size_t parallel_from, PartsGuard* guard = nullptr)
      : list_(list), sizes_(sizes), parallel_(list.size() >= parallel_from), guard_(guard) {}
  std::span<const std::size_t> sizes() const override { return sizes_; }
  std::uint64_t n_atoms(std::size_t i) const override { return list_.n_atoms(i); }
  Status produce(std::size_t first, std::size_t last, std::span<std::uint8_t> out) const override;
  PartsGuard* guard() const override { return guard_; }

 private:
  const RecordPartsList& list_;
  std::span<const std::size_t> sizes_;
  bool parallel_;
  PartsGuard* guard_;
};

// An encoded record the caller keeps alive for the call, with its atom count.
struct BorrowedRecord {
  ByteSpan bytes;
  std::uint32_t num_atoms = 0;
};

// Records stored as they are (the bytes of record views).
// REQUIRES: the records outlive the source.
class StoredSource final : public RecordSource {
 public:
  explicit StoredSource(std::span<const BorrowedRecord> records);
  std::span<const std::size_t> sizes() const override { return sizes_; }
  std::uint64_t n_atoms(std::size_t i) const override { return records_[i].num_atoms; }
  Status produce(std::size_t first, std::size_t last, std::span<std::uint8_t> out) const override;
  ByteSpan in_place(std::size_t first, std::size_t last, std::size_t& end) const override;

 private:
  std::span<const BorrowedRecord> records_;
  std::vector<std::size_t> sizes_;
};

// The records of `head`, then those of `tail`. REQUIRES: both outlive the source.
class ChainSource final : public RecordSource {
 public:
  ChainSource(const RecordSource& head, const RecordSource& tail);
  std::span<const std::size_t> sizes() const override { return sizes_; }
  std::uint64_t n_atoms(std::size_t i) const override;
  Status produce(std::size_t first, std::size_t last, std::span<std::uint8_t> out) const override;
  ByteSpan in_place(std::size_t first, std::size_t last, std::size_t& end) const override;
  // The tail's guard: the head may not have one of its own.
  PartsGuard* guard() const override { return tail_.guard(); }

 private:
  const RecordSource& head_;
  const RecordSource& tail_;
  std::size_t split_;  // the head's record count
  std::vector<std::size_t> sizes_;
};

// Windows of records are made and written up to this many bytes of uncompressed records: small
// enough that the first window is soon made and the last soon on disk.
inline constexpr std::size_t kAppendWindow = std::size_t{4} << 20;

// The window of records that starts at record `first`: they follow one another while the window
// holds at most `limit` bytes; a record of `limit` bytes or more is a window of its own.
// REQUIRES: first < sizes.size().
struct WindowExtent {
  std::size_t last;  // one past the window's last record
  std::size_t len;   // the bytes of its records
  friend bool operator==(const WindowExtent&, const WindowExtent&) = default;
};
WindowExtent window_from(std::span<const std::size_t> sizes, std::size_t first,
                         std::size_t limit = kAppendWindow);

// The size of record i of `list`, after every check of the raw record builder.
Result<std::size_t> record_size(const RecordPartsList& list, std::size_t i);

// The size of every record of `list`, after every check of the raw record builder (of several
// failing records, the first in list order is reported). On the pool from `parallel_from`
// records on, else in order on the calling thread.
Result<std::vector<std::size_t>> record_sizes(const RecordPartsList& list,
                                              std::size_t parallel_from);

// The capacity that the calling thread's record buffer (where a record is made before it is
// compressed, when it is not made in a window) keeps between appends: at most kScratchKeepBytes.
std::size_t thread_record_scratch_capacity();

// The calling thread's storage for the parts of one record, shared by every step of an append
// that reads parts (sizing, planning, building); trimmed after each record.
PartsScratch& thread_parts_scratch();

}  // namespace corvelin::storage
