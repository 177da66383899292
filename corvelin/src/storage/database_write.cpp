// AtomDatabase: records made ready to be written (built from their parts, placed side by side,
// compressed) and written at the end of the file. Every window of records that reaches the file
// is handed to the system's write-back at once, so that the commit's sync has little left to do.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "corvelin/pool.hpp"
#include "corvelin/storage/database.hpp"
#include "corvelin/storage/soa.hpp"
#include "platform/env.hpp"

namespace corvelin::storage {
namespace {

constexpr std::uint64_t kU32Max = 4294967295;
// Records made ready before they are written are placed and written in windows of up to this
// many bytes; a larger record is placed and written alone.
constexpr std::size_t kWriteWindow = std::size_t{16} << 20;
// Records built as they are written go in windows of up to this many bytes (a larger record
// alone): small enough that the first window is soon built and the last soon on disk.
constexpr std::size_t kStreamWindow = std::size_t{4} << 20;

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

// The calling thread's buffer for one record before it is compressed; trimmed after each use.
Bytes& thread_record_scratch() {
  thread_local Bytes scratch;
  return scratch;
}

// Storage for the parts of one record on the calling thread; trimmed after each use.
PartsScratch& thread_parts_scratch() {
  thread_local PartsScratch scratch;
  return scratch;
}

// Runs fn(i) for every record i in [0, n): on the pool from `parallel_from` records on (every
// task runs, the lowest failing record's error is returned), else in order on the calling
// thread up to the first failure.
template <class F>
Status for_each_record(std::size_t n, std::size_t parallel_from, F&& fn) {
  if (n >= parallel_from) return pool::try_parallel_for(n, fn);
  for (std::size_t i = 0; i < n; ++i) CORVELIN_RETURN_IF_ERROR(fn(i));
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

// The end (one past its last record) and byte length of the window that starts at record
// `first`: records side by side up to `limit` bytes, or the record at `first` alone.
std::pair<std::size_t, std::size_t> window_from(std::span<const std::size_t> sizes,
                                                std::size_t first, std::size_t limit) {
  std::size_t len = sizes[first];
  std::size_t last = first + 1;
  while (last < sizes.size() && sizes[last] <= limit - len) len += sizes[last++];
  return {last, len};
}

// Holds a PartsGuard (when there is one) from construction to end().
class GuardScope {
 public:
  explicit GuardScope(PartsGuard* guard) : guard_(guard) {
    if (guard_ != nullptr) guard_->acquire();
  }
  ~GuardScope() { end(); }
  GuardScope(const GuardScope&) = delete;
  GuardScope& operator=(const GuardScope&) = delete;
  void end() {
    if (guard_ != nullptr) std::exchange(guard_, nullptr)->release();
  }

 private:
  PartsGuard* guard_;
};

}  // namespace

Result<std::vector<std::size_t>> record_sizes(const RecordPartsList& list,
                                              std::size_t parallel_from) {
  std::vector<std::size_t> sizes(list.size());
  auto size_of = [&](std::size_t i) -> Status {
    PartsScratch& scratch = thread_parts_scratch();
    const Status parts = list.parts(i, scratch);
    Result<std::size_t> size =
        parts ? soa_record_size(scratch.parts) : std::unexpected(parts.error());
    scratch.trim();
    if (!size) return std::unexpected(std::move(size).error());
    sizes[i] = *size;
    return {};
  };
  if (list.uniform() && !sizes.empty()) {
    CORVELIN_RETURN_IF_ERROR(size_of(0));
    std::fill(sizes.begin() + 1, sizes.end(), sizes[0]);
    return sizes;
  }
  CORVELIN_RETURN_IF_ERROR(for_each_record(sizes.size(), parallel_from, size_of));
  return sizes;
}

namespace {

// Places records of `sizes` side by side in windows of up to kWriteWindow bytes (a larger
// record alone), allocated into `windows` without zero-filling: calls place(i, span) with the
// place of every record i.
template <class Place>
void place_in_windows(std::span<const std::size_t> sizes,
                      std::vector<std::unique_ptr<std::uint8_t[]>>& windows, Place&& place) {
  for (std::size_t first = 0; first < sizes.size();) {
    const auto [last, len] = window_from(sizes, first, kWriteWindow);
    std::uint8_t* at =
        windows.emplace_back(std::make_unique_for_overwrite<std::uint8_t[]>(len)).get();
    for (std::size_t i = first; i < last; at += sizes[i], ++i) place(i, std::span(at, sizes[i]));
    first = last;
  }
}

// The writable place of a record that lies in a window of this call.
std::span<std::uint8_t> writable(ByteSpan place) {
  return {const_cast<std::uint8_t*>(place.data()), place.size()};
}

// Writes the records of `stored` (each with bytes(); at the file offsets of `entries`, which
// follow one another) with write(offset, bytes), in windows of up to kWriteWindow bytes (a larger
// record alone). A run of records side by side in memory (as the builders place them), or a single
// record, is written from where it lies; any other window is first gathered into one buffer,
// on the pool.
template <class Stored, class Write>
Status write_in_windows(std::span<const Stored> stored, std::span<const MoleculeIndex> entries,
                        Write&& write) {
  auto end_of = [&](std::size_t i) { return entries[i].offset + stored[i].bytes().size(); };
  auto follows = [&](std::size_t i) {  // record i starts where record i - 1 ends in memory
    const ByteSpan before = stored[i - 1].bytes();
    return before.data() + before.size() == stored[i].bytes().data();
  };
  std::unique_ptr<std::uint8_t[]> window;
  std::size_t window_capacity = 0;
  for (std::size_t first = 0; first < stored.size();) {
    const std::uint64_t start = entries[first].offset;
    std::size_t last = first + 1;
    bool side_by_side = true;
    while (last < stored.size() && end_of(last) - start <= kWriteWindow) {
      if (side_by_side && !follows(last)) {
        if (last > first + 1) break;  // a run side by side ends where the memory does
        side_by_side = false;
      }
      ++last;
    }
    const auto len = static_cast<std::size_t>(end_of(last - 1) - start);
    if (side_by_side) {
      CORVELIN_RETURN_IF_ERROR(write(start, ByteSpan(stored[first].bytes().data(), len)));
    } else {
      if (len > window_capacity) {
        // Not zero-filled: every byte is copied in below.
        window = std::make_unique_for_overwrite<std::uint8_t[]>(len);
        window_capacity = len;
      }
      std::uint8_t* out = window.get();
      pool::parallel_for(last - first, [&](std::size_t j) {
        const ByteSpan bytes = stored[first + j].bytes();
        if (!bytes.empty()) {
          std::memcpy(out + (entries[first + j].offset - start), bytes.data(), bytes.size());
        }
      });
      CORVELIN_RETURN_IF_ERROR(write(start, ByteSpan(out, len)));
    }
    first = last;
  }
  return {};
}

}  // namespace

std::size_t thread_record_scratch_capacity() { return thread_record_scratch().capacity(); }

Result<std::vector<AtomDatabase::StoredRecord>> AtomDatabase::stage_records(
    const RecordPartsList& list, std::span<const std::size_t> sizes, std::size_t parallel_from,
    Windows& windows) const {
  const std::size_t n = list.size();
  std::vector<StoredRecord> stored(n);
  for (std::size_t i = 0; i < n; ++i) {
    stored[i].uncompressed_len = sizes[i];
    stored[i].num_atoms = list.n_atoms(i);
  }
  if (compression_.is_compressed()) {
    // Each record is built in a buffer of its thread and compressed from there.
    CORVELIN_RETURN_IF_ERROR(for_each_record(n, parallel_from, [&](std::size_t i) -> Status {
      Bytes& scratch = thread_record_scratch();
      scratch.resize(sizes[i]);
      Status done = build_into(list, i, scratch);
      if (done) {
        Result<Bytes> compressed = compress(scratch, compression_);
        if (compressed) {
          stored[i].owned = std::move(*compressed);
        } else {
          done = std::unexpected(std::move(compressed).error());
        }
      }
      trim_scratch(scratch);
      return done;
    }));
    return stored;
  }
  // Uncompressed records are built side by side and go to the file from where they lie.
  place_in_windows(sizes, windows, [&](std::size_t i, std::span<std::uint8_t> place) {
    stored[i].borrowed = place;
  });
  CORVELIN_RETURN_IF_ERROR(for_each_record(n, parallel_from, [&](std::size_t i) {
    return build_into(list, i, writable(stored[i].borrowed));
  }));
  return stored;
}

Result<std::vector<AtomDatabase::StoredRecord>> AtomDatabase::stored_records(
    std::span<const BorrowedRecord> records) const {
  std::vector<StoredRecord> stored(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    stored[i].borrowed = records[i].bytes;  // written as it is when uncompressed
    stored[i].uncompressed_len = records[i].bytes.size();
    stored[i].num_atoms = records[i].num_atoms;
  }
  if (!compression_.is_compressed()) return stored;
  CORVELIN_RETURN_IF_ERROR(pool::try_parallel_for(records.size(), [&](std::size_t i) -> Status {
    CORVELIN_ASSIGN_OR_RETURN(stored[i].owned, compress(records[i].bytes, compression_));
    stored[i].borrowed = {};
    return {};
  }));
  return stored;
}

void AtomDatabase::release_stored(std::vector<StoredRecord>& stored) const {
  if (!compression_.is_compressed()) return;  // uncompressed records own no buffer
  // Many small buffers made on the pool's threads are released there too.
  pool::parallel_for(stored.size(), [&](std::size_t i) { Bytes().swap(stored[i].owned); });
}

Status AtomDatabase::write_borrowed_records(std::span<const BorrowedRecord> records,
                                            PreparedAppend prepared) {
  CORVELIN_ASSIGN_OR_RETURN(std::vector<StoredRecord> stored, stored_records(records));
  const Status written = write_stored_records(stored, std::move(prepared));
  release_stored(stored);
  return written;
}

Status AtomDatabase::write_stored_records(std::span<const StoredRecord> stored,
                                          PreparedAppend prepared) {
  for (std::size_t i = 0; i < stored.size(); ++i) {
    CORVELIN_RETURN_IF_ERROR(check_index_limits(i, stored[i].bytes().size(),
                                                stored[i].uncompressed_len, stored[i].num_atoms));
  }
  CORVELIN_ASSIGN_OR_RETURN(auto file, reopen(platform::OpenMode::kAppend));
  CORVELIN_ASSIGN_OR_RETURN(std::uint64_t offset, file->seek_end());

  std::vector<MoleculeIndex> entries;
  entries.reserve(stored.size());
  for (const StoredRecord& s : stored) {
    const std::size_t len = s.bytes().size();
    entries.push_back({offset, static_cast<std::uint32_t>(len),
                       static_cast<std::uint32_t>(s.uncompressed_len),
                       static_cast<std::uint32_t>(s.num_atoms)});
    offset += len;
  }
  CORVELIN_RETURN_IF_ERROR(
      write_in_windows(stored, entries, [&](std::uint64_t at, ByteSpan bytes) -> Status {
        Status w = file->write_all(bytes);
        // Every window but the last goes to the write-back at once; the last is left to the
        // commit's sync, so an append of one window costs what a plain write costs.
        if (w && at + bytes.size() < offset) w = file->start_writeback(at, bytes.size());
        if (!w) return std::unexpected(poison(w.error()));
        return {};
      }));
  return install_append(entries, std::move(prepared));
}

Status AtomDatabase::install_append(std::span<const MoleculeIndex> entries,
                                    PreparedAppend prepared) {
  // Only now, with every record in the file, do the lock, the format and the index change.
  CORVELIN_RETURN_IF_ERROR(index_.extend(entries));
  if (prepared.lock) schema_lock_ = std::move(*prepared.lock);
  record_format_ = prepared.record_format;
  return {};
}

Status AtomDatabase::add_owned_soa_records_with_schema(const RecordPartsList& list,
                                                       std::span<const std::size_t> sizes,
                                                       const DatabaseSchema& schema,
                                                       std::size_t parallel_from,
                                                       PartsGuard* guard) {
  if (list.size() == 0) return {};
  CORVELIN_ASSIGN_OR_RETURN(PreparedAppend prepared,
                            prepare_append(schema_lock_from_database_schema(schema)));
  return write_record_parts(list, sizes, parallel_from, std::move(prepared), guard);
}

Status AtomDatabase::write_record_parts(const RecordPartsList& list,
                                        std::span<const std::size_t> sizes,
                                        std::size_t parallel_from, PreparedAppend prepared,
                                        PartsGuard* guard) {
  const std::size_t n = list.size();
  if (compression_.is_compressed()) {
    Windows windows;
    GuardScope reading(guard);
    Result<std::vector<StoredRecord>> stored = stage_records(list, sizes, parallel_from, windows);
    reading.end();
    if (!stored) return std::unexpected(std::move(stored).error());
    const Status written = write_stored_records(*stored, std::move(prepared));
    release_stored(*stored);
    return written;
  }
  for (std::size_t i = 0; i < n; ++i) {
    CORVELIN_RETURN_IF_ERROR(check_index_limits(i, sizes[i], sizes[i], list.n_atoms(i)));
  }
  CORVELIN_ASSIGN_OR_RETURN(auto file, reopen(platform::OpenMode::kAppend));
  CORVELIN_ASSIGN_OR_RETURN(const std::uint64_t start, file->seek_end());
  std::vector<MoleculeIndex> entries(n);
  for (std::uint64_t i = 0, offset = start; i < n; offset += sizes[i], ++i) {
    const auto len = static_cast<std::uint32_t>(sizes[i]);
    entries[i] = {offset, len, len, static_cast<std::uint32_t>(list.n_atoms(i))};
  }

  // Window k + 1 is built on the pool while the calling thread writes window k and hands it to
  // the write-back. Two buffers take turns, each grown to the largest window it holds and
  // never zero-filled: every byte of a window is built before it is written.
  struct Window {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t capacity = 0;
    std::size_t first = 0;  // its records are first .. last - 1
    std::size_t last = 0;
    std::size_t len = 0;
  };
  const std::size_t build_parallel_from = n >= parallel_from ? 0 : SIZE_MAX;
  auto build = [&](Window& w, std::size_t first) -> Status {
    return guard_allocation([&]() -> Status {
      std::tie(w.last, w.len) = window_from(sizes, first, kStreamWindow);
      w.first = first;
      if (w.len > w.capacity) {
        w.data.reset();
        w.data = std::make_unique_for_overwrite<std::uint8_t[]>(w.len);
        w.capacity = w.len;
      }
      return for_each_record(w.last - first, build_parallel_from, [&](std::size_t j) {
        const std::size_t i = first + j;
        const auto at = static_cast<std::size_t>(entries[i].offset - entries[first].offset);
        return build_into(list, i, std::span(w.data.get() + at, sizes[i]));
      });
    });
  };
  std::array<Window, 2> windows;
  GuardScope reading(guard);
  Status built = build(windows[0], 0);
  Status written;
  pool::Background background;
  for (std::size_t k = 0; built;) {
    const Window& now = windows[k];
    Window& next = windows[k ^ 1];
    const bool last_window = now.last == n;
    Status next_built;
    auto build_next = [&] { next_built = build(next, now.last); };
    if (last_window) {
      reading.end();  // every part has been read
    } else {
      background.start(build_next);
    }
    written = file->write_all(ByteSpan(now.data.get(), now.len));
    // Every window but the last goes to the write-back at once; the last is left to the
    // commit's sync, so an append of one window costs what a plain write costs.
    if (written && !last_window) {
      written = file->start_writeback(entries[now.first].offset, now.len);
    }
    background.wait();
    if (!written || last_window) break;
    built = std::move(next_built);
    k ^= 1;
  }
  reading.end();
  // A failed write comes first: after it the handle must be reopened.
  if (!written) return std::unexpected(poison(written.error()));
  CORVELIN_RETURN_IF_ERROR(built);
  return install_append(entries, std::move(prepared));
}
}  // namespace corvelin::storage
