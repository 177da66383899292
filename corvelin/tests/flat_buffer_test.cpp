// Flat output buffers and their cache: size classes, reuse, the bounds on what is held, threads
// taking and giving back at once, and a fork while the cache is busy (the sanitizer build runs
// this too).
#include "corvelin/storage/flat_buffer.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace corvelin::storage {
namespace {

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;

FlatBufferCache::Limits limits(std::size_t max_bytes, std::size_t max_per_class,
                               std::size_t max_buffer) {
  return {max_bytes, max_per_class, max_buffer};
}

TEST(FlatBufferTest, SizesRoundUpToAPageThenToAQuarterOfTheirPowerOfTwo) {
  const FlatBufferCache cache(FlatBufferCache::kProcessLimits);
  const struct {
    std::size_t size, capacity;
  } cases[] = {
      {0, 0},
      {1, 4 * kKiB},
      {4 * kKiB, 4 * kKiB},
      {4 * kKiB + 1, 8 * kKiB},
      {16 * kKiB, 16 * kKiB},
      {16 * kKiB + 1, 20 * kKiB},
      {32 * kKiB, 32 * kKiB},
      {32 * kKiB + 1, 40 * kKiB},
      {1024 * 64 * 12, 768 * kKiB},    // positions of 1,024 molecules of 64 atoms
      {768 * kKiB + 1, 896 * kKiB},    //
      {3 * kMiB + 1, 7 * kMiB / 2},    //
      {16 * kMiB, 16 * kMiB},          // the largest class
      {16 * kMiB + 1, 16 * kMiB + 1},  // no class: exactly its size
      {std::size_t{1} << 62, std::size_t{1} << 62},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(cache.capacity_for(c.size), c.capacity);
  }
  // Every capacity is its own class, at most a quarter above the size (a page below 16 KiB).
  for (std::size_t size = 1; size <= 16 * kMiB; size = size * 9 / 8 + 1) {
    const std::size_t capacity = cache.capacity_for(size);
    EXPECT_GE(capacity, size);
    EXPECT_LE(capacity, std::max(size + size / 4, size + 4 * kKiB - 1)) << size;
    EXPECT_EQ(capacity % (4 * kKiB), 0u) << size;
    EXPECT_EQ(cache.capacity_for(capacity), capacity) << size;
  }
  // A bound between classes falls to the class below it.
  const FlatBufferCache odd(limits(kMiB, 4, 100 * kKiB));
  EXPECT_EQ(odd.capacity_for(96 * kKiB), 96 * kKiB);
  EXPECT_EQ(odd.capacity_for(96 * kKiB + 1), 96 * kKiB + 1);
}

TEST(FlatBufferTest, AGivenBackBufferIsHandedOutAgainForItsClassOnly) {
  FlatBufferCache cache(limits(64 * kMiB, 4, kMiB));
  // One buffer of every class: each comes back for its own class, so no two classes share.
  std::vector<FlatMemory> given;
  for (std::size_t size = 1; size <= kMiB; size = cache.capacity_for(size) + 1) {
    const FlatMemory m = cache.take(size, /*zeroed=*/false);
    ASSERT_NE(m.data, nullptr);
    EXPECT_EQ(m.capacity, cache.capacity_for(size));
    std::memset(m.data, 0xa5, m.capacity);
    given.push_back(m);
  }
  EXPECT_EQ(given.size(), 4u + 4 * 6);  // 4 KiB to 16 KiB, then six doublings to 1 MiB
  std::size_t held = 0;
  for (const FlatMemory& m : given) {
    cache.give_back(m);
    held += m.capacity;
    EXPECT_EQ(cache.bytes_held(), held);
  }
  for (const FlatMemory& m : given) {
    // A smaller size of the same class, zero-filled over that size only.
    const std::size_t size =
        m.capacity <= 16 * kKiB ? m.capacity - 4 * kKiB + 1 : m.capacity - m.capacity / 10 + 1;
    ASSERT_EQ(cache.capacity_for(size), m.capacity);
    const FlatMemory again = cache.take(size, /*zeroed=*/true);
    EXPECT_EQ(again.data, m.data) << m.capacity;
    EXPECT_EQ(again.capacity, m.capacity);
    EXPECT_EQ(std::vector<std::uint8_t>(again.data, again.data + size),
              std::vector<std::uint8_t>(size, 0));
    held -= m.capacity;
    EXPECT_EQ(cache.bytes_held(), held);
  }
  for (const FlatMemory& m : given) cache.give_back(m);
}

TEST(FlatBufferTest, WhatTheCacheHoldsStaysWithinItsBounds) {
  // At most 3 buffers of a class and 30 KiB in all; nothing above 16 KiB is kept.
  FlatBufferCache cache(limits(30 * kKiB, 3, 16 * kKiB));
  std::vector<FlatMemory> eights, fours;
  for (int k = 0; k < 5; ++k) eights.push_back(cache.take(8 * kKiB, false));
  for (int k = 0; k < 3; ++k) fours.push_back(cache.take(4 * kKiB, false));
  const FlatMemory large = cache.take(16 * kKiB + 1, false);
  EXPECT_EQ(large.capacity, 16 * kKiB + 1);
  const struct {
    FlatMemory memory;
    std::size_t held_after;
  } steps[] = {
      {large, 0},  // no class: freed
      {eights[0], 8 * kKiB},
      {eights[1], 16 * kKiB},
      {eights[2], 24 * kKiB},
      {eights[3], 24 * kKiB},  // a fourth of its class: freed
      {fours[0], 28 * kKiB},
      {fours[1], 28 * kKiB},      // would pass 30 KiB: freed
      {FlatMemory{}, 28 * kKiB},  // nothing
  };
  for (const auto& step : steps) {
    cache.give_back(step.memory);
    EXPECT_EQ(cache.bytes_held(), step.held_after);
  }
  // Room made by a take is taken again.
  const FlatMemory taken = cache.take(8 * kKiB, false);
  EXPECT_EQ(cache.bytes_held(), 20 * kKiB);
  cache.give_back(fours[2]);
  EXPECT_EQ(cache.bytes_held(), 24 * kKiB);
  cache.give_back(eights[4]);
  EXPECT_EQ(cache.bytes_held(), 24 * kKiB);  // would pass 30 KiB: freed
  cache.give_back(taken);
  EXPECT_EQ(cache.bytes_held(), 24 * kKiB);
}

TEST(FlatBufferTest, ThreadsTakeAndGiveBackAtOnce) {
  constexpr std::size_t kMaxBytes = 512 * kKiB;
  FlatBufferCache cache(limits(kMaxBytes, 8, 256 * kKiB));
  const std::size_t sizes[] = {100, 5000, 20 * kKiB, 100 * kKiB, 256 * kKiB, 300 * kKiB};
  std::vector<std::thread> threads;
  std::vector<std::string> faults(4);
  for (std::size_t t = 0; t < faults.size(); ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::pair<FlatMemory, std::size_t>> mine;
      for (std::size_t k = 0; k < 2000; ++k) {
        const std::size_t size = sizes[(k * 7 + t) % std::size(sizes)];
        const FlatMemory m = cache.take(size, /*zeroed=*/k % 2 == 0);
        if (m.data == nullptr) {
          faults[t] = "no memory";
          break;
        }
        // A buffer handed to two threads at once would lose this thread's mark.
        std::memset(m.data, static_cast<int>(t + 1), size);
        mine.emplace_back(m, size);
        if (mine.size() == 3 || k % 5 == 0) {
          for (const auto& [held, len] : mine) {
            if (held.data[0] != t + 1 || held.data[len - 1] != t + 1) faults[t] = "shared buffer";
            cache.give_back(held);
          }
          mine.clear();
        }
        if (cache.bytes_held() > kMaxBytes) faults[t] = "bound passed";
      }
      for (const auto& held : mine) cache.give_back(held.first);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& fault : faults) EXPECT_EQ(fault, "");
  EXPECT_LE(cache.bytes_held(), kMaxBytes);
}

// The outcome of a child that takes and gives back a buffer of the process's cache while its
// parent's other thread keeps the cache busy: "exit 0", or "hung" when it outlived 20 s.
std::string forked_child_outcome() {
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    auto buffer = FlatBuffer::zeroed(4 * kKiB, "positions");
    ::_exit(buffer && buffer->data()[4 * kKiB - 1] == 0 ? 0 : 3);
  }
  int status = 0;
  for (int k = 0; k < 20000; ++k) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      return WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status)) : "killed";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return "hung";
}

TEST(FlatBufferTest, AChildForkedWhileTheCacheIsBusyStillAllocates) {
  // Some forks copy the cache's lock as held by the busy thread, which the child lacks.
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      auto buffer = FlatBuffer::uninitialized(4 * kKiB, "positions");
    }
  });
  std::vector<std::string> outcomes;
  for (int k = 0; k < 100; ++k) {
    outcomes.push_back(forked_child_outcome());
    if (outcomes.back() != "exit 0") break;
  }
  stop = true;
  busy.join();
  EXPECT_EQ(outcomes.back(), "exit 0") << "after " << outcomes.size() << " forks";
}

// The process's resident memory, in bytes.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Buffers of 2 MiB and more that the cache does not keep, and all it held once it is destroyed,
// leave the process's resident memory at once (the C allocator would keep much of it).
TEST(FlatBufferTest, MemoryTheCacheDoesNotKeepGoesBackToTheSystem) {
  // At most 2 buffers of a class and 8 MiB in all; nothing above 4 MiB is kept.
  auto cache = std::make_unique<FlatBufferCache>(limits(8 * kMiB, 2, 4 * kMiB));
  const struct {
    const char* name;
    std::vector<std::size_t> sizes;  // taken, touched, and given back in this order
    std::size_t kept;                // bytes the cache keeps of them
  } cases[] = {
      {"no class", {32 * kMiB}, 0},
      {"beyond the bound of a class", std::vector<std::size_t>(10, 3 * kMiB), 6 * kMiB},
      {"beyond the bound of the cache", {2 * kMiB, 5 * kMiB / 2, 7 * kMiB / 2}, 2 * kMiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = resident_bytes();
    std::vector<FlatMemory> taken;
    std::size_t total = 0;
    for (const std::size_t size : c.sizes) {
      taken.push_back(cache->take(size, /*zeroed=*/false));
      ASSERT_NE(taken.back().data, nullptr);
      std::memset(taken.back().data, 0x5a, size);
      total += size;
    }
    EXPECT_GE(resident_bytes(), before + total * 9 / 10);
    for (const FlatMemory& m : taken) cache->give_back(m);
    // Slack for the sanitizer build's shadow of what was touched (an eighth).
    EXPECT_LE(resident_bytes(), before + c.kept + kMiB + total / 8);
  }
  EXPECT_EQ(cache->bytes_held(), 8 * kMiB);
  const std::size_t before = resident_bytes();
  cache.reset();
  EXPECT_LE(resident_bytes() + 6 * kMiB, before);
}

TEST(FlatBufferTest, BuffersComeFromTheProcessCacheAndGoBackToIt) {
  FlatBufferCache& cache = FlatBufferCache::process();
  std::uint8_t* first = nullptr;
  {
    auto dirty = FlatBuffer::uninitialized(48 * kKiB, "positions");
    ASSERT_TRUE(dirty) << dirty.error().to_string();
    EXPECT_EQ(dirty->size(), 48 * kKiB);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(dirty->data()) % alignof(std::max_align_t), 0u);
    std::memset(dirty->data(), 0xff, dirty->size());
    first = dirty->data();
  }
  const std::size_t held = cache.bytes_held();
  auto zeroed = FlatBuffer::zeroed(41 * kKiB, "forces");  // the same class
  ASSERT_TRUE(zeroed);
  EXPECT_EQ(zeroed->data(), first);
  EXPECT_EQ(cache.bytes_held(), held - 48 * kKiB);
  EXPECT_EQ(std::vector<std::uint8_t>(zeroed->data(), zeroed->data() + zeroed->size()),
            std::vector<std::uint8_t>(41 * kKiB, 0));
  // Released memory goes back through give_back, once.
  const FlatMemory released = zeroed->release();
  EXPECT_TRUE(zeroed->empty());
  EXPECT_EQ(released.data, first);
  EXPECT_EQ(released.capacity, 48 * kKiB);
  FlatBuffer::give_back(released);
  EXPECT_EQ(cache.bytes_held(), held);
  // An empty buffer has no memory.
  auto empty = FlatBuffer::zeroed(0, "pbc");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->data(), nullptr);
  EXPECT_EQ(empty->release().data, nullptr);
}

}  // namespace
}  // namespace corvelin::storage
