#include "corvelin/pool.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace corvelin::pool {
namespace {

TEST(PoolTest, SizeFromEnvironment) {
  struct Case {
    const char* num_threads;
    const char* num_cpus;
    std::size_t usable;
    std::size_t want;
  };
  const Case cases[] = {
      {nullptr, nullptr, 8, 8},
      {"3", nullptr, 8, 3},
      {"3", "5", 8, 3},
      {nullptr, "5", 8, 5},
      {"0", "5", 8, 5},
      {"-2", nullptr, 8, 8},
      {"4x", "x", 8, 8},
      {"", "2", 8, 2},
      {" 4", nullptr, 8, 8},
      {"+4", nullptr, 8, 8},
      {"0", "0", 6, 6},
      {nullptr, nullptr, 0, 1},
      {"99999999999999999999999", "7", 8, 7},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(size_from_environment(c.num_threads, c.num_cpus, c.usable), c.want)
        << (c.num_threads ? c.num_threads : "(unset)") << " / "
        << (c.num_cpus ? c.num_cpus : "(unset)");
  }
}

// ctest runs this binary without the pool variables and again with RAYON_NUM_THREADS=1; without
// them the pool has a thread for every CPU in the process's affinity mask.
TEST(PoolTest, ThreadCountFollowsEnvironment) {
  ASSERT_EQ(std::getenv("RAYON_RS_NUM_CPUS"), nullptr);
  const char* env = std::getenv("RAYON_NUM_THREADS");
  cpu_set_t mask;
  CPU_ZERO(&mask);
  ASSERT_EQ(::sched_getaffinity(0, sizeof(mask), &mask), 0);
  const std::size_t want =
      env != nullptr ? std::stoul(env) : static_cast<std::size_t>(CPU_COUNT(&mask));
  EXPECT_EQ(thread_count(), want);
}

TEST(PoolTest, ParallelMapKeepsInputOrder) {
  EXPECT_TRUE(parallel_map(0, [](std::size_t i) { return i; }).empty());
  const std::size_t n = 20000;
  std::mutex mu;
  std::set<std::thread::id> threads;
  auto out = parallel_map(n, [&](std::size_t i) {
    {
      std::lock_guard lock(mu);
      threads.insert(std::this_thread::get_id());
    }
    return std::to_string(i * i);
  });
  ASSERT_EQ(out.size(), n);
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], std::to_string(i * i));
  EXPECT_LE(threads.size(), thread_count());
  if (thread_count() == 1) {
    EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
  }
}

struct MoveOnly {
  explicit MoveOnly(std::size_t v) : value(v) {}
  MoveOnly(MoveOnly&&) = default;
  MoveOnly& operator=(MoveOnly&&) = default;
  std::size_t value;
};

TEST(PoolTest, TryParallelMapReturnsValuesInInputOrder) {
  auto ok = try_parallel_map(1000, [](std::size_t i) -> Result<MoveOnly> { return MoveOnly(i); });
  ASSERT_TRUE(ok);
  for (std::size_t i = 0; i < 1000; ++i) ASSERT_EQ((*ok)[i].value, i);
  auto none = try_parallel_map(0, [](std::size_t) -> Result<int> { return invalid_data("never"); });
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Both try_ functions report the error of the lowest failing position, also when that position
// is the last to fail: it sleeps first, so every other failure is reported before it.
TEST(PoolTest, TryFunctionsReportTheLowestFailingPosition) {
  struct Case {
    std::size_t n;
    std::size_t lowest;  // fails, slowly
    std::size_t step;    // and so does every step-th position above it
  };
  const Case cases[] = {
      {128, 0, 1},  // a request whose every record fails, the first with its own error
      {5000, 1234, 7},
      {1000, 999, 1},  // only the last position
      {64, 40, 3},
  };
  for (const Case& c : cases) {
    auto fn = [&c](std::size_t i) -> Status {
      if (i < c.lowest || (i - c.lowest) % c.step != 0) return {};
      if (i == c.lowest) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return invalid_data("bad " + std::to_string(i));
    };
    const std::string want = "bad " + std::to_string(c.lowest);
    for (int round = 0; round < 10; ++round) {
      const auto mapped = try_parallel_map(c.n, [&](std::size_t i) -> Result<std::size_t> {
        CORVELIN_RETURN_IF_ERROR(fn(i));
        return i;
      });
      ASSERT_FALSE(mapped);
      EXPECT_EQ(mapped.error().message(), want) << "try_parallel_map, n = " << c.n;
      const Status looped = try_parallel_for(c.n, fn);
      ASSERT_FALSE(looped);
      EXPECT_EQ(looped.error().message(), want) << "try_parallel_for, n = " << c.n;
    }
  }
}

TEST(PoolTest, TryParallelForRunsEveryTaskAndReportsTheLowestFailure) {
  const std::size_t n = 5000;
  std::vector<std::size_t> out(n, 0);
  std::atomic<std::size_t> ran{0};
  EXPECT_TRUE(try_parallel_for(n, [&](std::size_t i) -> Status {
    out[i] = i + 1;
    ++ran;
    return {};
  }));
  EXPECT_EQ(ran.load(), n);
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], i + 1);

  // Failures at many positions, the lowest of them late in the range of the first worker:
  // whichever finishes first, the lowest position's error is the one returned.
  for (int round = 0; round < 20; ++round) {
    ran = 0;
    const Status bad = try_parallel_for(n, [&](std::size_t i) -> Status {
      ++ran;
      if (i >= 1234 && i % 7 == 2) return invalid_data("bad " + std::to_string(i));
      return {};
    });
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "bad 1234");
    EXPECT_EQ(ran.load(), n);
  }
  EXPECT_TRUE(try_parallel_for(0, [](std::size_t) -> Status { return invalid_data("never"); }));
}

// A task whose allocation fails: in the try_ functions it is the out-of-memory error of its
// position, and the lowest failing position still decides which error is returned.
TEST(PoolTest, FailedAllocationInATryTaskIsAnError) {
  const std::size_t n = 2000;
  struct Case {
    std::size_t throws;  // throws std::bad_alloc
    std::size_t fails;   // returns invalid data (n: none)
    const char* want;    // the message, or null for Error::no_memory()
  };
  const Case cases[] = {
      {5, n, nullptr}, {n - 1, n, nullptr}, {300, 700, nullptr}, {700, 300, "bad 300"}};
  for (const Case& c : cases) {
    auto fn = [&c](std::size_t i) -> Result<std::size_t> {
      if (i == c.throws) throw std::bad_alloc();
      if (i == c.fails) return invalid_data("bad " + std::to_string(i));
      return i;
    };
    const Error want = c.want ? Error::invalid_data(c.want) : Error::no_memory();
    const auto mapped = try_parallel_map(n, fn);
    ASSERT_FALSE(mapped);
    EXPECT_EQ(mapped.error(), want) << "try_parallel_map, throws at " << c.throws;
    const Status looped = try_parallel_for(n, [&](std::size_t i) -> Status {
      CORVELIN_RETURN_IF_ERROR(fn(i));
      return {};
    });
    ASSERT_FALSE(looped);
    EXPECT_EQ(looped.error(), want) << "try_parallel_for, throws at " << c.throws;
  }
  // Thrown in a plain loop nested in a try_ task: still the error of the outer position.
  const auto nested = try_parallel_map(16, [](std::size_t i) -> Result<std::size_t> {
    parallel_for(64, [i](std::size_t j) {
      if (i == 3 && j == 50) throw std::bad_alloc();
    });
    return i;
  });
  ASSERT_FALSE(nested);
  EXPECT_TRUE(nested.error().is_out_of_memory());
}

// The plain functions, whose bodies cannot fail otherwise, hand a task's exception to their
// caller as a serial loop would: the one of the lowest throwing position, after every task.
TEST(PoolTest, ExceptionInAPlainTaskReachesTheCaller) {
  EXPECT_THROW(parallel_for(2000,
                            [](std::size_t i) {
                              if (i == 1500) throw std::bad_alloc();
                            }),
               std::bad_alloc);
  for (int round = 0; round < 10; ++round) {
    try {
      parallel_map(5000, [](std::size_t i) {
        if (i >= 900 && i % 5 == 0) {
          if (i == 900) std::this_thread::sleep_for(std::chrono::milliseconds(2));
          throw std::runtime_error(std::to_string(i));
        }
        return i;
      });
      ADD_FAILURE() << "nothing thrown";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "900");
    }
  }
  // The pool is intact afterwards.
  EXPECT_EQ(parallel_map(1000, [](std::size_t i) { return i; })[999], 999u);
}

TEST(PoolTest, NestedCallsComplete) {
  auto out = parallel_map(16, [](std::size_t i) {
    auto inner = parallel_map(64, [i](std::size_t j) { return i * 64 + j; });
    std::size_t sum = 0;
    for (auto v : inner) sum += v;
    return sum;
  });
  for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(out[i], 64 * 64 * i + 64 * 63 / 2);
}

// Background work runs once per start, may itself run parallel loops, and is finished when
// wait() returns; a pool thread takes it while the caller goes on (on a pool of one thread it
// has run before start() returns). The destructor waits for work never waited for.
TEST(PoolTest, BackgroundWorkRunsWhileTheCallerGoesOn) {
  std::atomic<int> runs{0};
  std::vector<std::size_t> sums;
  {
    Background background;
    for (std::size_t round = 1; round <= 20; ++round) {
      std::size_t sum = 0;
      auto work = [&] {
        const auto parts = parallel_map(100, [round](std::size_t i) { return i * round; });
        for (const std::size_t v : parts) sum += v;
        runs.fetch_add(1);
      };
      background.start(work);
      background.wait();
      background.wait();  // nothing left to wait for
      sums.push_back(sum);
    }
    auto last = [&] { runs.fetch_add(1); };
    background.start(last);
  }
  EXPECT_EQ(runs.load(), 21);
  for (std::size_t round = 1; round <= sums.size(); ++round) {
    EXPECT_EQ(sums[round - 1], 4950 * round);
  }
  if (thread_count() > 1) {
    // The caller is not the one running the work: it waits for the work to start.
    Background background;
    std::atomic<bool> started{false};
    std::atomic<bool> release{false};
    auto work = [&] {
      started.store(true);
      while (!release.load()) std::this_thread::yield();
    };
    background.start(work);
    while (!started.load()) std::this_thread::yield();
    release.store(true);
    background.wait();
  }
}

// Fails the test binary when `scenario` has not returned within a minute: a deadlock would
// otherwise hang it for ever.
template <class F>
void within_a_minute(const char* what, F&& scenario) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(mu);
    if (!cv.wait_for(lock, std::chrono::minutes(1), [&] { return done; })) {
      std::fprintf(stderr, "%s: no return after a minute (deadlock)\n", what);
      std::_Exit(2);
    }
  });
  scenario();
  {
    const std::lock_guard<std::mutex> lock(mu);
    done = true;
  }
  cv.notify_one();
  watchdog.join();
}

// Sums i * 64 + j over a nested loop: loops inside the tasks of a loop.
std::size_t nested_sum(std::size_t outer) {
  const auto parts = parallel_map(outer, [](std::size_t i) {
    const auto inner = parallel_map(64, [i](std::size_t j) { return i * 64 + j; });
    std::size_t sum = 0;
    for (const std::size_t v : inner) sum += v;
    return sum;
  });
  std::size_t sum = 0;
  for (const std::size_t v : parts) sum += v;
  return sum;
}

// More callers than pool threads use the pool at once, as Python threads appending and reading
// do: each hands Background work that runs nested loops to the pool and runs nested loops of
// its own meanwhile, and some hold a lock (as the interpreter lock is held) while they wait for
// their loops. No pool task takes that lock. Every caller finishes, with every sum right.
TEST(PoolTest, ConcurrentCallersWithNestedWorkAndBackgroundsFinish) {
  const std::size_t callers = thread_count() + 3;
  std::mutex held_while_waiting;
  std::atomic<std::size_t> wrong{0};
  within_a_minute("concurrent callers", [&] {
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < callers; ++t) {
      threads.emplace_back([&, t] {
        Background background;
        for (std::size_t round = 0; round < 200; ++round) {
          const std::size_t outer = 1 + (t + round) % 16;
          std::size_t in_background = 0;
          auto work = [&] { in_background = nested_sum(outer); };
          background.start(work);
          std::size_t here = 0;
          if (t % 2 == 0) {
            const std::lock_guard<std::mutex> lock(held_while_waiting);
            here = nested_sum(outer);
          } else {
            here = nested_sum(outer);
          }
          background.wait();
          const std::size_t want = 64 * outer * (64 * outer - 1) / 2;
          if (here != want || in_background != want) wrong.fetch_add(1);
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
  });
  EXPECT_EQ(wrong.load(), 0u);
}

// A child forked after the pool exists still runs every parallel operation (on its calling
// thread) and exits normally.
TEST(PoolTest, ForkedChildCanUseThePool) {
  ASSERT_EQ(parallel_map(1000, [](std::size_t i) { return i; }).size(), 1000u);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto out = parallel_map(5000, [](std::size_t i) { return i * 2; });
    bool good = out.size() == 5000;
    for (std::size_t i = 0; good && i < out.size(); ++i) good = out[i] == i * 2;
    auto tried = try_parallel_map(100, [](std::size_t i) -> Result<std::size_t> { return i; });
    good = good && tried && tried->size() == 100 && (*tried)[99] == 99;
    std::exit(good ? 0 : 3);  // normal exit: runs static destructors in the child
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child did not exit normally";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent's pool still works after the fork.
  EXPECT_EQ(parallel_map(1000, [](std::size_t i) { return i; })[999], 999u);
}

}  // namespace
}  // namespace corvelin::pool
