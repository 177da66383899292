// The platform layer: the only code of the engine that talks to the operating system.
//
// `Env` opens files, maps them, renames them and forces folders to disk; `File` is one open
// file with exact reads and writes; `MappedFile` is a read-only shared map of a whole file.
// The engine reaches the system only through an `Env`, so tests can swap in one that fails
// chosen writes or syncs (tests/support/fault_env.hpp).
//
// `StartupLock` guards the one-time start-up of process-wide state (the pool) against fork().
// `map_anonymous` hands out memory that unmap_anonymous gives straight back to the system.
//
// Thread-safety: an Env may be used from any number of threads at once. A File is used by one
// thread at a time (it has a file position), except read_exact_at, which any number of threads
// may call together. A MappedFile is immutable and may be read from any
// thread; it is unmapped when its last std::shared_ptr is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "corvelin/bytes.hpp"
#include "corvelin/error.hpp"

namespace corvelin::platform {

enum class OpenMode : std::uint8_t {
  kReadOnly,
  // Writing, creating the file if needed and truncating it to 0 (bits 0o666 before umask).
  kCreateTruncate,
  // Writing, creating the file, failing when it exists (bits 0o666 before umask).
  kCreateExclusive,
  // Writing an existing file, no creation and no truncation.
  kWrite,
  // Appending to an existing file: every write goes to its end.
  kAppend,
};

// Which file an open file is, whatever name it has now: device and inode number.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

class File {
 public:
  virtual ~File() = default;

  // Fills `out` completely, retrying interrupted reads; a read that returns no bytes before
  // the end fails with Error::unexpected_eof().
  virtual Status read_exact(std::span<std::uint8_t> out) = 0;
  // Writes all of `data`, retrying interrupted writes; a write that accepts no bytes fails
  // with "failed to write whole buffer".
  virtual Status write_all(ByteSpan data) = 0;
  // Moves the file position to `offset` from the start; returns the new position.
  virtual Result<std::uint64_t> seek(std::uint64_t offset) = 0;
  // Moves the file position to the end; returns it (the file length).
  virtual Result<std::uint64_t> seek_end() = 0;
  // The file length from its status.
  virtual Result<std::uint64_t> length() = 0;
  virtual Status set_len(std::uint64_t len) = 0;
  // Forces data and metadata to stable storage (fsync; F_FULLFSYNC on macOS).
  virtual Status sync() = 0;
  // Asks the system to start writing the `len` bytes at `offset` back to disk now, without
  // waiting for them (sync_file_range on Linux), so that a later sync() has less left to do.
  // Durability still comes only from sync(). Where the system or the file cannot do this it
  // does nothing and succeeds; a failure to start the write-back is an Io error.
  virtual Status start_writeback(std::uint64_t offset, std::uint64_t len) = 0;
  // The permission bits of the file (its mode without the file type).
  virtual Result<std::uint32_t> permission_bits() = 0;
  // Gives the file exactly these permission bits (the umask does not apply).
  virtual Status set_permission_bits(std::uint32_t bits) = 0;
  // Which file this is (from its status), to tell whether a path still names it.
  virtual Result<FileIdentity> identity() = 0;

  // Fills `out` from `offset` as read_exact does, without using or moving the file position;
  // may be called from several threads at once.
  virtual Status read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) = 0;
};

// A read-only view of the bytes of a whole file, as mapped when it was made.
class MappedFile {
 public:
  virtual ~MappedFile() = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  ByteSpan bytes() const { return {data_, size_}; }
  std::size_t size() const { return size_; }

 protected:
  MappedFile(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

class Env {
 public:
  virtual ~Env() = default;

  // The process-wide Env over the real file system. Never destroyed.
  static Env& system();

  virtual Result<std::unique_ptr<File>> open(const std::string& path, OpenMode mode) = 0;
  // Opens `path` read-only, maps the whole file at its current length (read-only, shared,
  // offset 0) and closes the file again. A file of length 0 gives an empty map.
  virtual Result<std::shared_ptr<const MappedFile>> map_file(const std::string& path) = 0;
  // Renames `from` over `to` atomically (both in one folder).
  virtual Status rename(const std::string& from, const std::string& to) = 0;
  // Gives the file `from` the name `to` only when `to` names nothing yet (a folder or any other
  // entry counts); otherwise fails with EEXIST and leaves both names as they were. Both in one
  // folder; `to` appears complete or not at all.
  virtual Status rename_no_replace(const std::string& from, const std::string& to) = 0;
  // Removes a file; used to clean up a temporary file after a failure.
  virtual Status remove(const std::string& path) = 0;
  // Forces the entries of the folder `dir` to stable storage.
  virtual Status sync_dir(const std::string& dir) = 0;
  // Follows symbolic links at `path` until it names no link (a missing target ends the walk
  // there): the path a rename must replace so that the link stays in place.
  virtual Result<std::string> resolve_symlinks(const std::string& path) = 0;
};

// The folder part of `path` ("." when it has none).
std::string parent_dir(const std::string& path);

// The number of CPUs this process may run on: those in the affinity mask of the calling thread,
// which the process's threads inherit (taskset, cgroup cpusets and batch schedulers restrict
// it); on an unrestricted machine, the online processors. 1 when the system cannot tell.
// Without affinity masks (not Linux), the online processors.
std::size_t usable_cpu_count();

#if defined(__linux__)
// Fills `set`, a CPU set of `bytes` bytes (CPU_ALLOC_SIZE), with an affinity mask and returns 0,
// or returns an errno value: EINVAL when the set is smaller than the mask.
using AffinityQuery = int (*)(std::size_t bytes, void* set);

// The number of CPUs in the mask `query` gives, asked with larger sets while it answers EINVAL
// (machines of more than 1,024 CPUs); 1 when it fails otherwise or the mask is empty.
std::size_t affinity_cpu_count(AffinityQuery query);
#endif

// The id of the calling process (it changes in a forked child).
std::uint64_t current_process_id();

// Holds the process's start-up lock while it lives: the one lock under which process-wide state
// is made on first use. fork() takes it before copying the process and releases it again in
// parent and child, so a fork waits for a start-up in progress, and a child finds the lock free
// and every start-up either not begun or complete.
// REQUIRES: the holder does not take it again (it is not recursive).
class StartupLock {
 public:
  StartupLock();
  ~StartupLock();
  StartupLock(const StartupLock&) = delete;
  StartupLock& operator=(const StartupLock&) = delete;
};

// The size of this system's memory pages in bytes (its page size, 4,096 when the system cannot
// tell): what mappings are made and unmapped in.
std::size_t page_size();

// Private anonymous memory of `bytes` bytes (rounded up to whole pages), zero when first read
// and given straight back to the system by unmap_anonymous: null when it cannot be had or
// `bytes` is 0. Page-aligned. Any thread may map and unmap.
std::uint8_t* map_anonymous(std::size_t bytes);
// Returns memory from map_anonymous(`bytes`) to the system. Null `data` is ignored.
void unmap_anonymous(std::uint8_t* data, std::size_t bytes) noexcept;

}  // namespace corvelin::platform
