// Flat output buffers and their size-classed cache.
#include "corvelin/storage/flat_buffer.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/env.hpp"

namespace corvelin::storage {
namespace {

// The step between the size classes up to kSmallClasses: a granularity of the classes, not the
// system's page (platform::page_size), in which mappings are made.
constexpr std::size_t kClassStep = 4096;
constexpr std::size_t kSmallClasses = 16 * 1024;  // sizes up to here step by kClassStep
constexpr int kSmallClassesLog2 = 14;
// The largest capacity a class may have (FlatBufferCache::kClassCount counts up to it).
constexpr std::size_t kLargestClassed = std::size_t{1} << 30;

std::size_t round_up(std::size_t size, std::size_t step) { return (size + step - 1) / step * step; }

// The distance between `capacity` (a class capacity) and the next smaller class.
std::size_t class_step(std::size_t capacity) {
  return capacity <= kSmallClasses ? kClassStep : std::bit_floor(capacity - 1) / 4;
}

// The capacity of the class of `size` bytes. REQUIRES: 0 < size <= kLargestClassed.
std::size_t class_capacity(std::size_t size) {
  if (size <= kSmallClasses) return round_up(size, kClassStep);
  const std::size_t power = std::bit_floor(size - 1);  // power < size <= 2 x power
  return round_up(size, power / 4);
}

// The capacity of the class of index `k` (FlatBufferCache::class_of inverted).
std::size_t class_capacity_at(std::size_t k) {
  if (k < 4) return (k + 1) * kClassStep;
  const std::size_t power = kSmallClasses << ((k - 4) / 4);
  return power + ((k - 4) % 4 + 1) * (power / 4);
}

// The largest class capacity not above `size` (0 when there is none), so that a size has a
// class exactly when it is at most that.
std::size_t class_floor(std::size_t size) {
  size = std::min(size, kLargestClassed);
  if (size < kClassStep) return 0;
  const std::size_t up = class_capacity(size);
  return up == size ? size : up - class_step(up);
}

// From this capacity on (a huge page), buffers are mapped from the system at a huge-page
// boundary and unmapped when freed, so that memory the cache does not keep goes back to the
// system at once. The C allocator would keep it: it serves sizes below its own mmap threshold,
// which grows to the largest block freed so far (up to 32 MiB), from heaps it seldom returns.
// Smaller buffers come from malloc, whose heap the system backs with huge pages where it can:
// mapped one by one, they would take 4 KiB pages, and the decode that fills them would run
// measurably slower (a tenth, on requests of 1,024 molecules of 64 atoms).
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kMapFrom = kHugePage;

// The length of the mapping of a buffer of `capacity` bytes: whole pages of the system.
std::size_t mapped_length(std::size_t capacity) {
  return round_up(capacity, platform::page_size());
}

// `capacity` bytes mapped at a huge-page boundary (the system may then back them with huge
// pages), or null. Freed by unmap_anonymous(data, mapped_length(capacity)).
std::uint8_t* map_aligned(std::size_t capacity) {
  const std::size_t length = mapped_length(capacity);
  if (length < capacity || length + kHugePage < length) return nullptr;
  std::uint8_t* const base = platform::map_anonymous(length + kHugePage);
  if (base == nullptr) return nullptr;
  // Unmaps the pages before the boundary and after the buffer.
  const std::size_t head =
      (kHugePage - reinterpret_cast<std::uintptr_t>(base) % kHugePage) % kHugePage;
  if (head != 0) platform::unmap_anonymous(base, head);
  platform::unmap_anonymous(base + head + length, kHugePage - head);
  return base + head;
}

// Fresh memory of `capacity` bytes, all zero when `zeroed`.
std::uint8_t* allocate(std::size_t capacity, bool zeroed) {
  // A fresh mapping reads as zero.
  if (capacity >= kMapFrom) return map_aligned(capacity);
  // calloc leaves memory the system hands over fresh (already zero) untouched.
  return static_cast<std::uint8_t*>(zeroed ? std::calloc(capacity, 1) : std::malloc(capacity));
}

// Frees memory from allocate(capacity, ...).
void deallocate(FlatMemory memory) noexcept {
  if (memory.capacity >= kMapFrom) {
    platform::unmap_anonymous(memory.data, mapped_length(memory.capacity));
  } else {
    std::free(memory.data);
  }
}

}  // namespace

FlatBufferCache::FlatBufferCache(Limits limits)
    : limits_{limits.max_bytes, std::min(limits.max_per_class, kMaxPerClass),
              class_floor(limits.max_buffer)},
      owner_pid_(platform::current_process_id()) {}

FlatBufferCache::~FlatBufferCache() {
  for (SizeClass& c : classes_) {
    const std::size_t capacity = class_capacity_at(static_cast<std::size_t>(&c - classes_.data()));
    for (std::size_t k = 0; k < c.count; ++k) deallocate({c.held[k], capacity});
  }
}

namespace {

// The process's cache, made while the library loads (not on first use, whose guard a fork could
// copy as held for ever). Never destroyed: NumPy arrays may give their buffers back after static
// destructors ran; what it holds stays reachable through it.
FlatBufferCache* const g_process_cache = new FlatBufferCache(FlatBufferCache::kProcessLimits);

}  // namespace

FlatBufferCache& FlatBufferCache::process() { return *g_process_cache; }

std::size_t FlatBufferCache::capacity_for(std::size_t size) const {
  return size == 0 || size > limits_.max_buffer ? size : class_capacity(size);
}

std::size_t FlatBufferCache::class_of(std::size_t capacity) {
  if (capacity <= kSmallClasses) return capacity / kClassStep - 1;
  const std::size_t power = std::bit_floor(capacity - 1);
  const std::size_t quarter = (capacity - power) / (power / 4);  // 1 to 4
  const auto doublings = static_cast<std::size_t>(std::bit_width(power) - 1 - kSmallClassesLog2);
  return 4 + 4 * doublings + quarter - 1;
}

bool FlatBufferCache::lock() const {
  if (mutex_.try_lock()) return true;
  // Busy: another thread holds it, or this is a child forked while a thread of the parent held
  // it, where it stays busy for ever. Only the parent waits.
  if (platform::current_process_id() != owner_pid_) return false;
  mutex_.lock();
  return true;
}

FlatMemory FlatBufferCache::take(std::size_t size, bool zeroed) {
  const std::size_t capacity = capacity_for(size);
  std::uint8_t* data = nullptr;
  if (size <= limits_.max_buffer && lock()) {
    SizeClass& c = classes_[class_of(capacity)];
    if (c.count > 0) {
      data = c.held[--c.count];
      bytes_held_ -= capacity;
    }
    mutex_.unlock();
  }
  if (data == nullptr) return {allocate(capacity, zeroed), capacity};
  if (zeroed) std::memset(data, 0, size);
  return {data, capacity};
}

void FlatBufferCache::give_back(FlatMemory memory) noexcept {
  if (memory.data == nullptr) return;
  if (memory.capacity <= limits_.max_buffer && lock()) {
    SizeClass& c = classes_[class_of(memory.capacity)];
    const bool keep =
        c.count < limits_.max_per_class &&
        memory.capacity <= limits_.max_bytes - std::min(limits_.max_bytes, bytes_held_);
    if (keep) {
      c.held[c.count++] = memory.data;
      bytes_held_ += memory.capacity;
    }
    mutex_.unlock();
    if (keep) return;
  }
  deallocate(memory);
}

std::size_t FlatBufferCache::bytes_held() const {
  if (!lock()) return 0;
  const std::size_t held = bytes_held_;
  mutex_.unlock();
  return held;
}

Result<FlatBuffer> FlatBuffer::zeroed(std::size_t size, std::string_view what) {
  return make(size, /*zeroed=*/true, what);
}

Result<FlatBuffer> FlatBuffer::uninitialized(std::size_t size, std::string_view what) {
  return make(size, /*zeroed=*/false, what);
}

Result<FlatBuffer> FlatBuffer::make(std::size_t size, bool zeroed, std::string_view what) {
  FlatBuffer out;
  if (size == 0) return out;
  const FlatMemory memory = FlatBufferCache::process().take(size, zeroed);
  if (memory.data == nullptr) {
    return std::unexpected(
        Error::out_of_memory(ErrorKind::Io, "Cannot allocate " + std::to_string(size) +
                                                " bytes of flat output for " + std::string(what)));
  }
  // The buffer owns the memory from here and gives it back when dropped.
  out.data_ = std::unique_ptr<std::uint8_t, GiveBack>(memory.data, GiveBack{memory.capacity});
  out.size_ = size;
  return out;
}

void FlatBuffer::give_back(FlatMemory memory) noexcept {
  FlatBufferCache::process().give_back(memory);
}

}  // namespace corvelin::storage
