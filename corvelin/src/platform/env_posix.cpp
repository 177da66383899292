// The POSIX implementation of the platform layer.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>

#include "platform/env.hpp"

namespace corvelin::platform {
namespace {

// Largest byte count handed to one read or write call (macOS refuses more than INT_MAX).
constexpr std::size_t kMaxIoChunk = std::size_t{1} << 30;

#if defined(__linux__)
// The largest CPU set asked for: far above any kernel's CPU limit (8,192 today).
constexpr std::size_t kMaxMaskCpus = std::size_t{1} << 20;
#endif

constexpr std::uint64_t kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

std::unexpected<Error> os_error(int code = errno) { return std::unexpected(Error::io_errno(code)); }

// Moves `size` bytes with io(done, n), a read or write call that moves at most n bytes at
// offset `done` and returns its count or -1. Interrupted calls are retried; a call that moves
// no bytes before the end fails with no_progress().
template <class Io, class NoProgress>
Status transfer_all(std::size_t size, Io io, NoProgress no_progress) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = io(done, std::min(size - done, kMaxIoChunk));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error();
    }
    if (n == 0) return std::unexpected(no_progress());
    done += static_cast<std::size_t>(n);
  }
  return {};
}

int open_flags(OpenMode mode) {
  switch (mode) {
    case OpenMode::kReadOnly:
      return O_RDONLY;
    case OpenMode::kCreateTruncate:
      return O_WRONLY | O_CREAT | O_TRUNC;
    case OpenMode::kCreateExclusive:
      return O_WRONLY | O_CREAT | O_EXCL;
    case OpenMode::kWrite:
      return O_WRONLY;
    case OpenMode::kAppend:
      return O_WRONLY | O_APPEND;
  }
  return O_RDONLY;
}

// Forces `fd` to stable storage; retried when interrupted.
Status durable_sync(int fd) {
  for (;;) {
#if defined(__APPLE__)
    const int rc = ::fcntl(fd, F_FULLFSYNC);
#else
    const int rc = ::fsync(fd);
#endif
    if (rc == 0) return {};
    if (errno != EINTR) return os_error();
  }
}

class PosixFile final : public File {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}
  ~PosixFile() override { ::close(fd_); }
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;

  Status read_exact(std::span<std::uint8_t> out) override {
    return transfer_all(
        out.size(),
        [&](std::size_t done, std::size_t n) { return ::read(fd_, out.data() + done, n); },
        Error::unexpected_eof);
  }

  Status read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
    if (offset > kMaxOffset || out.size() > kMaxOffset - offset) return os_error(EINVAL);
    return transfer_all(
        out.size(),
        [&](std::size_t done, std::size_t n) {
          return ::pread(fd_, out.data() + done, n, static_cast<off_t>(offset + done));
        },
        Error::unexpected_eof);
  }

  Status write_all(ByteSpan data) override {
    return transfer_all(
        data.size(),
        [&](std::size_t done, std::size_t n) { return ::write(fd_, data.data() + done, n); },
        [] { return Error::io("failed to write whole buffer"); });
  }

  Result<std::uint64_t> seek(std::uint64_t offset) override {
    if (offset > kMaxOffset) return os_error(EINVAL);
    const off_t at = ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET);
    if (at < 0) return os_error();
    return static_cast<std::uint64_t>(at);
  }

  Result<std::uint64_t> seek_end() override {
    const off_t at = ::lseek(fd_, 0, SEEK_END);
    if (at < 0) return os_error();
    return static_cast<std::uint64_t>(at);
  }

  Result<std::uint64_t> length() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return os_error();
    return static_cast<std::uint64_t>(st.st_size);
  }

  Status set_len(std::uint64_t len) override {
    if (len > kMaxOffset) return os_error(EINVAL);
    for (;;) {
      if (::ftruncate(fd_, static_cast<off_t>(len)) == 0) return {};
      if (errno != EINTR) return os_error();
    }
  }

  Status sync() override { return durable_sync(fd_); }

  Status start_writeback(std::uint64_t offset, std::uint64_t len) override {
#if defined(__linux__)
    if (offset > kMaxOffset || len > kMaxOffset - offset) return os_error(EINVAL);
    for (;;) {
      if (::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(len),
                            SYNC_FILE_RANGE_WRITE) == 0) {
        return {};
      }
      if (errno == EINTR) continue;
      // Files and file systems without write-back of ranges (pipes, some network and user
      // space file systems) have nothing to start.
      if (errno == ESPIPE || errno == ENOSYS || errno == EOPNOTSUPP) return {};
      return os_error();
    }
#else
    (void)offset;
    (void)len;
    return {};
#endif
  }

  Result<std::uint32_t> permission_bits() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return os_error();
    return static_cast<std::uint32_t>(st.st_mode & 07777);
  }

  Status set_permission_bits(std::uint32_t bits) override {
    if (::fchmod(fd_, static_cast<mode_t>(bits & 07777)) != 0) return os_error();
    return {};
  }

  Result<FileIdentity> identity() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return os_error();
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev),
                        static_cast<std::uint64_t>(st.st_ino)};
  }

 private:
  int fd_;
};

class PosixMappedFile final : public MappedFile {
 public:
  PosixMappedFile(void* base, std::size_t size)
      : MappedFile(static_cast<const std::uint8_t*>(base), size), base_(base) {}
  ~PosixMappedFile() override {
    if (base_ != nullptr) ::munmap(base_, size());
  }

 private:
  void* base_;  // nullptr for an empty file, which is not mapped at all
};

Result<int> open_fd(const std::string& path, int flags) {
  for (;;) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    if (errno != EINTR) return os_error();
  }
}

class PosixEnv final : public Env {
 public:
  Result<std::unique_ptr<File>> open(const std::string& path, OpenMode mode) override {
    CORVELIN_ASSIGN_OR_RETURN(const int fd, open_fd(path, open_flags(mode)));
    return std::make_unique<PosixFile>(fd);
  }

  Result<std::shared_ptr<const MappedFile>> map_file(const std::string& path) override {
    CORVELIN_ASSIGN_OR_RETURN(const int fd, open_fd(path, O_RDONLY));
    const PosixFile file(fd);  // closes the descriptor on every path; the map outlives it
    struct stat st;
    if (::fstat(fd, &st) != 0) return os_error();
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > std::numeric_limits<std::size_t>::max()) return os_error(EFBIG);
    if (size == 0) return std::make_shared<const PosixMappedFile>(nullptr, 0);
    void* base = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) return os_error();
    return std::make_shared<const PosixMappedFile>(base, static_cast<std::size_t>(size));
  }

  Status rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return os_error();
    return {};
  }

  Status rename_no_replace(const std::string& from, const std::string& to) override {
#if defined(__linux__) && defined(RENAME_NOREPLACE)
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
      return {};
    }
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return os_error();
#elif defined(__APPLE__)
    if (::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL) == 0) return {};
    if (errno != ENOTSUP) return os_error();
#endif
    // A file system without an exclusive rename: a second link fails when the name is taken.
    if (::link(from.c_str(), to.c_str()) != 0) return os_error();
    // The file is in place under its new name; a temporary name left behind is harmless.
    (void)::unlink(from.c_str());
    return {};
  }

  Status remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return os_error();
    return {};
  }

  Status sync_dir(const std::string& dir) override {
    CORVELIN_ASSIGN_OR_RETURN(const int fd, open_fd(dir, O_RDONLY | O_DIRECTORY));
    const PosixFile folder(fd);
    // A folder needs only its entries on disk; plain fsync does that on every system.
    for (;;) {
      if (::fsync(fd) == 0) return {};
      if (errno != EINTR) return os_error();
    }
  }

  Result<std::string> resolve_symlinks(const std::string& path) override {
    std::string current = path;
    for (int hops = 0; hops < 40; ++hops) {
      struct stat st;
      if (::lstat(current.c_str(), &st) != 0) {
        if (errno == ENOENT) return current;
        return os_error();
      }
      if (!S_ISLNK(st.st_mode)) return current;
      std::string target(PATH_MAX, '\0');
      const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
      if (n < 0) return os_error();
      if (static_cast<std::size_t>(n) >= target.size()) return os_error(ENAMETOOLONG);
      target.resize(static_cast<std::size_t>(n));
      if (!target.empty() && target.front() != '/') {
        const std::size_t slash = current.rfind('/');
        if (slash != std::string::npos) target = current.substr(0, slash + 1) + target;
      }
      current = std::move(target);
    }
    return os_error(ELOOP);
  }
};

// The system Env, made at compile time: no first-use guard that a fork could copy while
// another thread holds it. The union never runs the destructor, so the Env is usable until exit.
union SystemEnv {
  constexpr SystemEnv() : env() {}
  ~SystemEnv() {}
  PosixEnv env;
};
constinit SystemEnv g_system_env;

}  // namespace

Env& Env::system() { return g_system_env.env; }

std::string parent_dir(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

#if defined(__linux__)
std::size_t affinity_cpu_count(AffinityQuery query) {
  // The kernel refuses (EINVAL) a set smaller than its own, so the set doubles until it fits.
  for (std::size_t cpus = 1024; cpus <= kMaxMaskCpus; cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return 1;
    const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(bytes, set);
    const int error = query(bytes, set);
    const int count = error == 0 ? CPU_COUNT_S(bytes, set) : 0;
    CPU_FREE(set);
    if (error == 0) return count > 0 ? static_cast<std::size_t>(count) : 1;
    if (error != EINVAL) return 1;
  }
  return 1;
}
#endif

std::size_t usable_cpu_count() {
#if defined(__linux__)
  // The calling thread's mask: a process's threads inherit it, and oneTBB sizes itself from
  // the mask of the thread that starts it.
  return affinity_cpu_count([](std::size_t bytes, void* set) {
    return ::sched_getaffinity(0, bytes, static_cast<cpu_set_t*>(set)) == 0 ? 0 : errno;
  });
#else
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<std::size_t>(n) : 1;
#endif
}

std::size_t page_size() {
  const long n = ::sysconf(_SC_PAGESIZE);
  return n > 0 ? static_cast<std::size_t>(n) : 4096;
}

std::uint64_t current_process_id() { return static_cast<std::uint64_t>(::getpid()); }

}  // namespace corvelin::platform
