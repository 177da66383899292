// The one writer of appends and the record sources that feed it (see append.hpp).
#include "corvelin/storage/append.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "corvelin/compression.hpp"
#include "corvelin/pool.hpp"
#include "corvelin/storage/database.hpp"
#include "platform/env.hpp"

namespace corvelin::storage {
namespace {

constexpr std::uint64_t kU32Max = 4294967295;

// The calling thread's buffer for one record made to be compressed; trimmed after each use.
Bytes& thread_record_scratch() {
  thread_local Bytes scratch;
  return scratch;
}

// Refuses a record whose sizes or atom count do not fit the index's u32 fields.
Status check_index_limits(std::size_t position, std::uint64_t stored_len,
                          std::uint64_t uncompressed_len, std::uint64_t num_atoms) {
  auto refuse = [&](const char* what, std::uint64_t value) {
    return invalid_data("Record " + std::to_string(position) + " of this call has " + what + " " +
                        std::to_string(value) + ", above the index limit of 4294967295");
  };
  if (stored_len > kU32Max) return refuse("a stored length of", stored_len);
  if (uncompressed_len > kU32Max) return refuse("an uncompressed length of", uncompressed_len);
  if (num_atoms > kU32Max) return refuse("an atom count of", num_atoms);
  return {};
}

// Runs fn(i) for every i in [0, n): on the pool (every task runs, the lowest failing position's
// error is returned) or in order on the calling thread up to the first failure.
template <class F>
Status for_each_record(std::size_t n, bool parallel, F&& fn) {
  if (parallel && n > 1) return pool::try_parallel_for(n, fn);
  for (std::size_t i = 0; i < n; ++i) CORVELIN_RETURN_IF_ERROR(fn(i));
  return {};
}

// Where each of records first .. last - 1 starts in a window of them side by side.
std::vector<std::size_t> offsets_in_window(std::span<const std::size_t> sizes, std::size_t first,
                                           std::size_t last) {
  std::vector<std::size_t> at(last - first);
  for (std::size_t i = first, o = 0; i < last; o += sizes[i], ++i) at[i - first] = o;
  return at;
}

// Copies `records` side by side into `out`, on the pool.
void copy_side_by_side(std::span<const ByteSpan> records, std::span<std::uint8_t> out) {
  if (records.size() == 1) {
    if (!out.empty()) std::memcpy(out.data(), records[0].data(), out.size());
    return;
  }
  std::vector<std::size_t> at(records.size());
  for (std::size_t j = 0, o = 0; j < records.size(); o += records[j].size(), ++j) at[j] = o;
  pool::parallel_for(records.size(), [&](std::size_t j) {
    if (!records[j].empty()) std::memcpy(out.data() + at[j], records[j].data(), records[j].size());
  });
}

// A buffer grown to the largest length asked of it and never zero-filled: every byte handed out
// is written before it is read.
class GrowingBuffer {
 public:
  std::span<std::uint8_t> take(std::size_t len) {
    if (len > capacity_) {
      data_.reset();  // the old buffer goes before the new one is made
      data_ = std::make_unique_for_overwrite<std::uint8_t[]>(len);
      capacity_ = len;
    }
    return {data_.get(), len};
  }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t capacity_ = 0;
};

// One window of an append made ready to be written. Two windows take turns; their buffers are
// reused from one window to the next.
struct Window {
  std::size_t first = 0;  // its records are first .. last - 1
  std::size_t last = 0;
  ByteSpan records;                 // uncompressed, side by side: in place or in `built`
  GrowingBuffer built;              // records produced by the source
  std::vector<Bytes> compressed;    // each record compressed, until packed
  std::vector<std::size_t> stored;  // each record's stored length
  GrowingBuffer packed;             // the compressed records side by side
  ByteSpan out;                     // the bytes written: `records` or the packed ones
};

// Holds a guard (when there is one) for its scope.
class GuardScope {
 public:
  explicit GuardScope(PartsGuard* guard) : guard_(guard) {
    if (guard_ != nullptr) guard_->acquire();
  }
  ~GuardScope() {
    if (guard_ != nullptr) guard_->release();
  }
  GuardScope(const GuardScope&) = delete;
  GuardScope& operator=(const GuardScope&) = delete;

 private:
  PartsGuard* guard_;
};

// The window that starts at record `first`, and its uncompressed records unless `per_record`
// (they are then compressed one by one from where each is made): a run of two or more records
// already side by side in memory (or every record of the window) is taken from where it lies;
// any other window is produced into the window's buffer, under the source's guard.
Status fill(const RecordSource& source, Window& w, std::size_t first, bool per_record) {
  const std::span<const std::size_t> sizes = source.sizes();
  const WindowExtent extent = window_from(sizes, first);
  w.first = first;
  w.last = extent.last;
  w.records = {};
  if (per_record) return {};
  std::size_t run_end = first;
  const ByteSpan run = source.in_place(first, extent.last, run_end);
  if (run_end == extent.last || run_end >= first + 2) {
    w.last = run_end;
    w.records = run;
    return {};
  }
  const std::span<std::uint8_t> place = w.built.take(extent.len);
  w.records = place;
  const GuardScope reading(source.guard());
  return source.produce(first, extent.last, place);
}

// Record i compressed: from the window's records when they were made, else from where the
// source keeps it or from the thread's buffer, where the source makes it (a source without a
// guard: a guarded window is always made on the calling thread).
Result<Bytes> compress_record(const RecordSource& source, CompressionType compression,
                              const Window& w, std::size_t i, std::size_t at) {
  const std::size_t size = source.sizes()[i];
  if (!w.records.empty() || size == 0) return compress(w.records.subspan(at, size), compression);
  std::size_t end = i;
  const ByteSpan stored = source.in_place(i, i + 1, end);
  if (end == i + 1) return compress(stored, compression);
  Bytes& scratch = thread_record_scratch();
  scratch.resize(size);
  Status made = source.produce(i, i + 1, scratch);
  Result<Bytes> out = made ? compress(scratch, compression) : std::unexpected(made.error());
  trim_scratch(scratch);
  return out;
}

// The bytes the window writes: its records, compressed on the pool when the database
// compresses, with every stored length checked against the index's limit.
Status pack(const RecordSource& source, CompressionType compression, Window& w) {
  const std::span<const std::size_t> sizes = source.sizes();
  const std::size_t n = w.last - w.first;
  w.stored.assign(sizes.begin() + static_cast<std::ptrdiff_t>(w.first),
                  sizes.begin() + static_cast<std::ptrdiff_t>(w.last));
  if (!compression.is_compressed()) {
    w.out = w.records;
    return {};
  }
  const std::vector<std::size_t> at = offsets_in_window(sizes, w.first, w.last);
  w.compressed.resize(n);
  CORVELIN_RETURN_IF_ERROR(for_each_record(n, true, [&](std::size_t j) -> Status {
    const std::size_t i = w.first + j;
    CORVELIN_ASSIGN_OR_RETURN(w.compressed[j], compress_record(source, compression, w, i, at[j]));
    w.stored[j] = w.compressed[j].size();
    // The uncompressed length and the atom count were checked before the first write.
    return check_index_limits(i, w.stored[j], 0, 0);
  }));
  if (n == 1) {  // written from where it lies
    w.out = w.compressed[0];
    return {};
  }
  std::vector<ByteSpan> parts(w.compressed.begin(), w.compressed.end());
  std::size_t total = 0;
  for (const std::size_t len : w.stored) total += len;
  const std::span<std::uint8_t> place = w.packed.take(total);
  copy_side_by_side(parts, place);
  // Many small buffers made on the pool's threads are released there too.
  pool::parallel_for(n, [&](std::size_t j) { Bytes().swap(w.compressed[j]); });
  w.out = place;
  return {};
}

// Writes record i of `list` into `place` with the raw record builder.
Status build_into(const RecordPartsList& list, std::size_t i, std::span<std::uint8_t> place) {
  PartsScratch& scratch = thread_parts_scratch();
  Status built = list.parts(i, scratch);
  if (built) built = build_soa_record_unchecked(scratch.parts, place);
  scratch.trim();
  return built;
}

}  // namespace

std::size_t thread_record_scratch_capacity() { return thread_record_scratch().capacity(); }

PartsScratch& thread_parts_scratch() {
  thread_local PartsScratch scratch;
  return scratch;
}

WindowExtent window_from(std::span<const std::size_t> sizes, std::size_t first, std::size_t limit) {
  std::size_t len = sizes[first];
  std::size_t last = first + 1;
  while (last < sizes.size() && len < limit && sizes[last] <= limit - len) len += sizes[last++];
  return {last, len};
}

Result<std::size_t> record_size(const RecordPartsList& list, std::size_t i) {
  PartsScratch& scratch = thread_parts_scratch();
  const Status parts = list.parts(i, scratch);
  Result<std::size_t> size =
      parts ? soa_record_size(scratch.parts) : std::unexpected(parts.error());
  scratch.trim();
  return size;
}

Result<std::vector<std::size_t>> record_sizes(const RecordPartsList& list,
                                              std::size_t parallel_from) {
  return guard_allocation([&]() -> Result<std::vector<std::size_t>> {
    std::vector<std::size_t> sizes(list.size());
    auto size_of = [&](std::size_t i) -> Status {
      CORVELIN_ASSIGN_OR_RETURN(sizes[i], record_size(list, i));
      return {};
    };
    if (list.uniform() && !sizes.empty()) {
      CORVELIN_RETURN_IF_ERROR(size_of(0));
      std::fill(sizes.begin() + 1, sizes.end(), sizes[0]);
      return sizes;
    }
    CORVELIN_RETURN_IF_ERROR(for_each_record(sizes.size(), sizes.size() >= parallel_from, size_of));
    return sizes;
  });
}

Status PartsSource::produce(std::size_t first, std::size_t last,
                            std::span<std::uint8_t> out) const {
  const std::vector<std::size_t> at = offsets_in_window(sizes_, first, last);
  return for_each_record(last - first, parallel_, [&](std::size_t j) {
    return build_into(list_, first + j, out.subspan(at[j], sizes_[first + j]));
  });
}

StoredSource::StoredSource(std::span<const BorrowedRecord> records) : records_(records) {
  sizes_.reserve(records.size());
  for (const BorrowedRecord& r : records) sizes_.push_back(r.bytes.size());
}

Status StoredSource::produce(std::size_t first, std::size_t last,
                             std::span<std::uint8_t> out) const {
  std::vector<ByteSpan> parts;
  parts.reserve(last - first);
  for (std::size_t i = first; i < last; ++i) parts.push_back(records_[i].bytes);
  copy_side_by_side(parts, out);
  return {};
}

ByteSpan StoredSource::in_place(std::size_t first, std::size_t last, std::size_t& end) const {
  const std::uint8_t* start = records_[first].bytes.data();
  std::size_t len = records_[first].bytes.size();
  end = first + 1;
  while (end < last && records_[end].bytes.data() == start + len) {
    len += records_[end++].bytes.size();
  }
  return {start, len};
}

ChainSource::ChainSource(const RecordSource& head, const RecordSource& tail)
    : head_(head), tail_(tail), split_(head.sizes().size()) {
  sizes_.reserve(split_ + tail.sizes().size());
  sizes_.insert(sizes_.end(), head.sizes().begin(), head.sizes().end());
  sizes_.insert(sizes_.end(), tail.sizes().begin(), tail.sizes().end());
}

std::uint64_t ChainSource::n_atoms(std::size_t i) const {
  return i < split_ ? head_.n_atoms(i) : tail_.n_atoms(i - split_);
}

Status ChainSource::produce(std::size_t first, std::size_t last,
                            std::span<std::uint8_t> out) const {
  std::size_t head_len = 0;
  if (first < split_) {
    const std::size_t head_last = std::min(last, split_);
    for (std::size_t i = first; i < head_last; ++i) head_len += sizes_[i];
    CORVELIN_RETURN_IF_ERROR(head_.produce(first, head_last, out.first(head_len)));
  }
  if (last <= split_) return {};
  const std::size_t from = std::max(first, split_);
  return tail_.produce(from - split_, last - split_, out.subspan(head_len));
}

ByteSpan ChainSource::in_place(std::size_t first, std::size_t last, std::size_t& end) const {
  if (first < split_) return head_.in_place(first, std::min(last, split_), end);
  const ByteSpan run = tail_.in_place(first - split_, last - split_, end);
  end += split_;
  return run;
}

AtomDatabase::AppendScope::AppendScope(AtomDatabase& db)
    : db_(db), failure_(Error::io("an append stopped after its first write")) {}

AtomDatabase::AppendScope::~AppendScope() {
  if (writing_ && !installed_ && !db_.write_failure_)
    db_.write_failure_.emplace(std::move(failure_));
}

Status AtomDatabase::write_and_install(const RecordSource& source, PreparedAppend prepared) {
  const std::span<const std::size_t> sizes = source.sizes();
  const std::size_t n = sizes.size();
  if (n == 0) return {};
  const bool compressed = compression_.is_compressed();
  for (std::size_t i = 0; i < n; ++i) {
    // A compressed record's stored length is checked once it is compressed.
    CORVELIN_RETURN_IF_ERROR(
        check_index_limits(i, compressed ? 0 : sizes[i], sizes[i], source.n_atoms(i)));
  }
  CORVELIN_ASSIGN_OR_RETURN(auto file, reopen(platform::OpenMode::kAppend));
  CORVELIN_ASSIGN_OR_RETURN(const std::uint64_t offset, file->seek_end());
  return guard_allocation([&]() -> Status {
    AppendScope append(*this);
    Result<std::vector<MoleculeIndex>> entries = write_windows(source, *file, offset, append);
    Status done = entries ? install_append(*entries, std::move(prepared))
                          : std::unexpected(std::move(entries).error());
    if (done) {
      append.installed();
    } else {
      append.failed(done.error());
    }
    return done;
  });
}

Result<std::vector<MoleculeIndex>> AtomDatabase::write_windows(const RecordSource& source,
                                                               platform::File& file,
                                                               std::uint64_t offset,
                                                               AppendScope& append) const {
  const std::span<const std::size_t> sizes = source.sizes();
  const std::size_t n = sizes.size();
  std::vector<MoleculeIndex> entries;
  entries.reserve(n);
  // Makes a window ready: with a guard, the calling thread fills it under the guard and only
  // the compression runs in the background; without one, all of it does.
  PartsGuard* const guard = source.guard();
  const bool per_record = compression_.is_compressed();
  auto fill_guarded = [&](Window& w, std::size_t first) {
    return guard == nullptr ? Status{}
                            : guard_allocation([&] { return fill(source, w, first, false); });
  };
  auto make = [&](Window& w, std::size_t first) {
    return guard_allocation([&]() -> Status {
      if (guard == nullptr) CORVELIN_RETURN_IF_ERROR(fill(source, w, first, per_record));
      return pack(source, compression_, w);
    });
  };
  std::array<Window, 2> windows;
  Window* next = nullptr;  // what the background makes: `next` from record `next_first`
  std::size_t next_first = 0;
  Status next_made;
  auto make_next = [&] { next_made = make(*next, next_first); };
  pool::Background background;  // declared last: it waits before what it writes into goes

  Status made = fill_guarded(windows[0], 0);
  if (made) made = make(windows[0], 0);
  for (std::size_t k = 0; made; k ^= 1) {
    const Window& now = windows[k];
    const bool last_window = now.last == n;
    if (!last_window) {
      next = &windows[k ^ 1];
      next_first = now.last;
      next_made = fill_guarded(*next, next_first);
      if (next_made) background.start(make_next);
    }
    const std::uint64_t at = offset;
    for (std::size_t i = now.first; i < now.last; ++i) {
      const std::size_t stored = now.stored[i - now.first];
      entries.push_back({offset, static_cast<std::uint32_t>(stored),
                         static_cast<std::uint32_t>(sizes[i]),
                         static_cast<std::uint32_t>(source.n_atoms(i))});
      offset += stored;
    }
    append.writing();
    Status written = file.write_all(now.out);
    // Every window but the last goes to the write-back at once; the last is left to the
    // commit's sync, so an append of one window costs what a plain write costs.
    if (written && !last_window) written = file.start_writeback(at, now.out.size());
    background.wait();
    CORVELIN_RETURN_IF_ERROR(written);
    if (last_window) return entries;
    made = std::move(next_made);
  }
  return std::unexpected(made.error());
}

}  // namespace corvelin::storage
