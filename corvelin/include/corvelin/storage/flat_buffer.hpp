// Output buffers of flat retrieval, and the process-wide cache that recycles them.
//
// A flat read allocates a handful of large buffers per call and hands them to NumPy arrays,
// which give them back when they are dropped. Allocating them afresh each call costs a page
// fault per page touched once the allocator has returned freed memory to the system (from about
// a megabyte per call on, every call), and zero-filling them costs the calling thread a pass
// over memory that the decode then writes again. So the buffers come from a cache of memory
// that is already faulted in, and are zero-filled only when asked. A compressed mapped flat read
// takes one more from it: the buffer its records are decompressed into (RecordBatch), given back
// when the read ends.
//
// The cache keeps freed buffers by size class: sizes up to 16 KiB round up to a multiple of
// 4 KiB, larger ones to a quarter of their power of two (20, 24, 28, 32 KiB, 40, 48, ...), so a
// buffer has at most a quarter more capacity than asked for. Bounds of the process's cache: it
// holds at most 64 MiB in all and at most 16 buffers of one class; a buffer of more than
// 16 MiB is never kept, and a buffer given back when a bound would be passed is freed. A buffer
// of 2 MiB or more is mapped from the system at a huge-page boundary and freed by unmapping it,
// so memory the cache does not keep goes back to the system at once (the C allocator would keep
// much of it for its own later use); a smaller one comes from malloc/calloc. Either way it is
// aligned for every scalar type. What a cache holds stays reachable until it is destroyed; the process's cache
// is never destroyed (arrays may give buffers back while the process exits).
//
// Thread-safety: a FlatBufferCache may be used from any number of threads at once (one mutex
// around its lists, held for a few instructions). A fork() at any moment leaves a child that
// works: a child whose copy of the mutex was held by another thread of the parent finds it
// busy for ever, and then allocates and frees without the cache. A FlatBuffer is a value owned
// by one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "corvelin/error.hpp"

namespace corvelin::storage {

// Memory of a flat output buffer outside a FlatBuffer: `capacity` bytes at `data`, which go
// back through FlatBuffer::give_back (null data: nothing to give back).
struct FlatMemory {
  std::uint8_t* data = nullptr;
  std::size_t capacity = 0;
};

class FlatBufferCache {
 public:
  struct Limits {
    std::size_t max_bytes;      // capacity held in all
    std::size_t max_per_class;  // buffers held of one size class (at most kMaxPerClass)
    // The largest size that has a class (rounded down to a class capacity, at most 1 GiB);
    // larger buffers are not kept.
    std::size_t max_buffer;
  };
  static constexpr std::size_t kMaxPerClass = 16;
  static constexpr Limits kProcessLimits = {std::size_t{64} << 20, kMaxPerClass,
                                            std::size_t{16} << 20};

  explicit FlatBufferCache(Limits limits);
  ~FlatBufferCache();  // frees every buffer it holds
  FlatBufferCache(const FlatBufferCache&) = delete;
  FlatBufferCache& operator=(const FlatBufferCache&) = delete;

  // The process's cache, made while the library loads and never destroyed.
  static FlatBufferCache& process();

  // The capacity of the size class of `size` bytes: `size` itself when it has no class (it is
  // above max_buffer, or 0).
  std::size_t capacity_for(std::size_t size) const;

  // At least `size` bytes (capacity_for(size)), the first `size` of them zero when `zeroed`;
  // a buffer of the class held by the cache when there is one. Null data when the memory
  // cannot be had. REQUIRES: size > 0.
  FlatMemory take(std::size_t size, bool zeroed);
  // Keeps `memory` (from take) for a later take of its class, or frees it when it has no
  // class or a bound would be passed. Null data is ignored.
  void give_back(FlatMemory memory) noexcept;

  // The capacity held right now, in bytes.
  std::size_t bytes_held() const;

 private:
  // Sizes up to 16 KiB: 4 classes of 4 KiB steps; above: 4 classes per power of two up to
  // 1 GiB, the largest max_buffer a cache takes.
  static constexpr std::size_t kClassCount = 4 + 4 * 16;
  struct SizeClass {
    std::array<std::uint8_t*, kMaxPerClass> held{};
    std::size_t count = 0;
  };
  // The class of a capacity returned by capacity_for (not above max_buffer).
  static std::size_t class_of(std::size_t capacity);
  // Locks mutex_ unless this is a forked child that copied it held (see the header comment).
  bool lock() const;

  const Limits limits_;
  mutable std::mutex mutex_;
  std::uint64_t owner_pid_;  // the process that made the cache
  std::size_t bytes_held_ = 0;
  std::array<SizeClass, kClassCount> classes_{};
};

// A byte buffer of a flat output, allocated once at its final size from the process's
// FlatBufferCache, which it returns to when dropped. Aligned for every scalar type.
class FlatBuffer {
 public:
  FlatBuffer() = default;
  // `size` zero bytes, or when the memory cannot be had the out-of-memory error (a MemoryError
  // in Python) "IO error: Cannot allocate {} bytes of flat output for {}" (`what`). An empty
  // buffer allocates nothing.
  static Result<FlatBuffer> zeroed(std::size_t size, std::string_view what);
  // As zeroed, with bytes of no particular value: the caller writes every byte it exposes.
  static Result<FlatBuffer> uninitialized(std::size_t size, std::string_view what);

  std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Gives up the memory (null data for an empty buffer): the new owner hands it to give_back
  // once, when it no longer needs it.
  [[nodiscard]] FlatMemory release() {
    size_ = 0;
    const std::size_t capacity = data_.get_deleter().capacity;
    return {data_.release(), capacity};
  }
  // Returns memory from release to the process's cache (or frees it).
  static void give_back(FlatMemory memory) noexcept;

 private:
  static Result<FlatBuffer> make(std::size_t size, bool zeroed, std::string_view what);

  // Value-initialised (capacity 0) in an empty buffer.
  struct GiveBack {
    std::size_t capacity;
    void operator()(std::uint8_t* p) const { give_back({p, capacity}); }
  };
  std::unique_ptr<std::uint8_t, GiveBack> data_;
  std::size_t size_ = 0;
};

}  // namespace corvelin::storage
