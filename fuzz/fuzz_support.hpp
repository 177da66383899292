// Helpers shared by the fuzz targets: reading parameters off the front of an input, the check
// that ends a run when a property fails (libFuzzer then keeps the input as a finding), and a
// scratch file for targets that need their input on disk.
//
// Each target is one process running one input at a time; nothing here is thread-safe.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "corvelin/bytes.hpp"

namespace corvelin::fuzz {

// Takes numbers from the front of a fuzz input; what is not there reads as zero.
class InputReader {
 public:
  InputReader(const std::uint8_t* data, std::size_t size) : rest_(data, size) {}

  std::uint8_t u8() { return static_cast<std::uint8_t>(take(1)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(take(4)); }
  std::uint64_t u64() { return take(8); }
  // Everything not taken yet.
  ByteSpan rest() const { return rest_; }

 private:
  std::uint64_t take(std::size_t n) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < n && !rest_.empty(); ++i) {
      value |= std::uint64_t{rest_[0]} << (8 * i);
      rest_ = rest_.subspan(1);
    }
    return value;
  }

  ByteSpan rest_;
};

// Ends the run with `what` when `ok` is false: the input broke a property.
inline void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "property failed: %s\n", what);
  std::abort();
}

// A file for one process's scratch bytes: in /dev/shm, a memory-backed file system, so that
// writing, syncing and mapping it cost no disk work (in the temporary folder where there is no
// /dev/shm to write to). The name holds `stem` and the process id, so fuzz processes running
// side by side never share a file. The file is removed when the object is destroyed, which for a
// static object is at the process's normal exit; a crash leaves it behind.
class ScratchFile {
 public:
  explicit ScratchFile(std::string_view stem) {
    const std::filesystem::path shm = "/dev/shm";
    std::error_code ec;
    const bool in_memory =
        std::filesystem::is_directory(shm, ec) && ::access("/dev/shm", W_OK) == 0;
    const std::filesystem::path dir = in_memory ? shm : std::filesystem::temp_directory_path();
    path_ = (dir / (std::string(stem) + "-" + std::to_string(::getpid()) + ".cvl")).string();
  }
  ~ScratchFile() { std::remove(path_.c_str()); }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace corvelin::fuzz
