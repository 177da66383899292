// The process-wide work-stealing pool: ordered parallel maps over an index range, a parallel
// loop whose error is that of the lowest failing position, and work handed to the pool while
// the calling thread goes on (Background).
//
// One pool serves the whole process. It is created on the first parallel call and kept until
// the process ends, sized by RAYON_NUM_THREADS, else RAYON_RS_NUM_CPUS (each counts only when
// it is a positive decimal number), else the number of CPUs the process may use (its affinity
// mask, which taskset, cgroup cpusets and batch schedulers restrict; the online processors on
// an unrestricted machine). A size asked for above that is met: the pool then has more threads
// than CPUs, as asked. Results always land by input position, so neither their order nor the
// reported error depends on scheduling.
//
// Waiting, and the one rule that keeps it from deadlock. Any number of threads may use the pool
// at once, pool threads among them (a task may run a loop of its own). A thread that waits for
// a loop it called runs tasks of that loop meanwhile, and only those (the loop is isolated):
// never another caller's loop or Background work, so no wait can end up on its stack above
// work it waits for. Background::wait() runs any pool task while it waits (the work itself,
// when no pool thread has taken it yet, or the tasks of its loops), which is safe because no
// pool task waits for a Background. A caller that finds no free place in the pool hands its
// loop, or its wait, to a pool thread and blocks until it is done. So every wait is for pool
// work that makes progress as long as no pool task blocks on anything else, and that is the
// rule:
//   A pool task (a loop's body, Background work) may wait only for the loops it calls itself.
//   It takes no lock that a thread may hold while waiting for the pool (the interpreter lock
//   above all), and waits for no Background and no other thread.
// A thread may hold any lock while it waits for the pool, since no pool task takes it; a mutex
// held for a few instructions, with no pool call inside, may be taken anywhere.
//
// fork() at any moment leaves a child that works: a fork waits for a start-up in progress, so
// the child finds no pool (its first parallel call makes its own) or a complete one, whose
// threads do not exist there: then every parallel call runs on the calling thread.
//
// Failed allocations: the try_ functions turn std::bad_alloc, in a task or in their own
// bookkeeping, into Error::no_memory() (for a task, as the error of its position). Exceptions
// never reach the scheduler: one thrown by a task of the plain functions is rethrown to their
// caller, as a serial loop would throw it (see parallel_for_index).
//
// Thread-safety: every function may be called from any thread, also from inside a pool task.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "corvelin/error.hpp"

namespace corvelin::pool {

// The pool size for the given values of RAYON_NUM_THREADS and RAYON_RS_NUM_CPUS (null when
// unset) and the number of CPUs the process may use.
std::size_t size_from_environment(const char* num_threads, const char* num_cpus,
                                  std::size_t usable_cpus);

// The size of the process-wide pool, from the environment read once. Creates no thread.
std::size_t thread_count();

// Calls body(ctx, i) once for every i in [0, n) on the pool and returns when all are done.
// An exception thrown by body(ctx, i) is caught where it was thrown; positions above i may then
// be skipped, and once every task has ended the exception of the lowest throwing position is
// rethrown here, as a serial loop over [0, n) would have thrown it.
// REQUIRES: `body` is safe to call for different i at the same time.
void parallel_for_index(std::size_t n, void* ctx, void (*body)(void* ctx, std::size_t i));

// Work handed to the pool's threads while the calling thread does something else: start()
// returns at once, and wait() returns once the work has run (the calling thread runs it itself
// when no pool thread has taken it yet). Without pool threads (a pool of one thread, or a
// forked child) start() runs the work at once on the calling thread. One piece of work at a
// time; the destructor waits for it. The work is a pool task: it keeps the rule above. An
// exception thrown by the work is caught where it was thrown and rethrown by wait() (the
// destructor, which must not throw, drops it).
// Thread-safety: one thread uses a Background; the work runs on some thread of the pool, the
// calling one among them when it runs the work while it waits.
class Background {
 public:
  Background();
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // Runs work(ctx). REQUIRES: no work is running (wait() returned since the last start()).
  void start(void* ctx, void (*work)(void* ctx));
  template <class F>
  void start(F& fn) {
    start(&fn, [](void* p) { (*static_cast<F*>(p))(); });
  }
  // Returns once the work started last has run, rethrowing what it threw; at once when there
  // is none.
  void wait();

 private:
  struct State;
  // Waits for the work started last, if any; what it threw, else null.
  std::exception_ptr finish() noexcept;

  State* state_ = nullptr;     // the pool's side; null when work runs at start()
  std::exception_ptr thrown_;  // thrown by work that ran at start()
};

namespace detail {

// The failure of the lowest position among tasks that report failures concurrently.
template <class E>
class LowestFailure {
 public:
  // True when a position below `i` has failed already, so that i's outcome cannot matter.
  bool failed_below(std::size_t i) const { return lowest_.load(std::memory_order_relaxed) < i; }

  void report(std::size_t i, E failure) {
    std::lock_guard<std::mutex> lock(mu_);
    if (i < lowest_.load(std::memory_order_relaxed)) {
      lowest_.store(i, std::memory_order_relaxed);
      failure_.emplace(std::move(failure));
    }
  }

  // The failure of the lowest position, if any. REQUIRES: every task has ended.
  std::optional<E>& failure() { return failure_; }

 private:
  std::mutex mu_;  // serialises report(); taken only by failing tasks
  std::atomic<std::size_t> lowest_{std::numeric_limits<std::size_t>::max()};
  std::optional<E> failure_;
};

}  // namespace detail

// Calls fn(i) for every i in [0, n) on the pool and returns when all are done; an exception
// from fn (std::bad_alloc, for bodies that cannot fail otherwise) reaches the caller as
// parallel_for_index describes.
// REQUIRES: `fn` is safe to call for different i at the same time.
template <class F>
void parallel_for(std::size_t n, F&& fn) {
  parallel_for_index(
      n, &fn, [](void* p, std::size_t i) { (*static_cast<std::remove_reference_t<F>*>(p))(i); });
}

// Runs fn(i) for every i in [0, n) on the pool; result i is fn(i). Exceptions as parallel_for.
template <class F>
auto parallel_map(std::size_t n, F&& fn) -> std::vector<std::invoke_result_t<F&, std::size_t>> {
  using R = std::invoke_result_t<F&, std::size_t>;
  struct Ctx {
    F& fn;
    std::vector<std::optional<R>> slots;
  } ctx{fn, std::vector<std::optional<R>>(n)};
  parallel_for_index(n, &ctx, [](void* p, std::size_t i) {
    auto& c = *static_cast<Ctx*>(p);
    c.slots[i].emplace(c.fn(i));
  });
  std::vector<R> out;
  out.reserve(n);
  for (auto& slot : ctx.slots) out.push_back(std::move(*slot));
  return out;
}

// Runs fn(i) -> Result<T> for every i in [0, n) on the pool; the values in input order, or the
// error of the lowest failing i, so it never depends on scheduling. Tasks above a position
// that has already failed may be skipped. A std::bad_alloc thrown by fn(i) is the error
// Error::no_memory() of position i.
template <class F>
auto try_parallel_map(std::size_t n, F&& fn)
    -> Result<std::vector<typename std::invoke_result_t<F&, std::size_t>::value_type>> {
  using T = typename std::invoke_result_t<F&, std::size_t>::value_type;
  return guard_allocation([&]() -> Result<std::vector<T>> {
    struct Ctx {
      F& fn;
      std::vector<std::optional<T>> slots;
      detail::LowestFailure<Error> failure;
    } ctx{fn, std::vector<std::optional<T>>(n), {}};
    parallel_for_index(n, &ctx, [](void* p, std::size_t i) {
      auto& c = *static_cast<Ctx*>(p);
      if (c.failure.failed_below(i)) return;
      auto result = guard_allocation([&] { return c.fn(i); });
      if (result) {
        c.slots[i].emplace(std::move(*result));
      } else {
        c.failure.report(i, std::move(result).error());
      }
    });
    if (auto& error = ctx.failure.failure()) return std::unexpected(std::move(*error));
    std::vector<T> out;
    out.reserve(n);
    for (auto& slot : ctx.slots) out.push_back(std::move(*slot));
    return out;
  });
}

// Runs fn(i) -> Status for every i in [0, n) on the pool. Every task runs, whatever the others
// return; the result is the error of the lowest failing i, so it never depends on scheduling.
// A std::bad_alloc thrown by fn(i) is the error Error::no_memory() of position i.
// Results that tasks produce are written in place by fn, at positions of their own.
template <class F>
Status try_parallel_for(std::size_t n, F&& fn) {
  return guard_allocation([&]() -> Status {
    struct Ctx {
      F& fn;
      detail::LowestFailure<Error> failure;
    } ctx{fn, {}};
    parallel_for_index(n, &ctx, [](void* p, std::size_t i) {
      auto& c = *static_cast<Ctx*>(p);
      Status status = guard_allocation([&] { return c.fn(i); });
      if (!status) c.failure.report(i, std::move(status).error());
    });
    if (auto& error = ctx.failure.failure()) return std::unexpected(std::move(*error));
    return {};
  });
}

}  // namespace corvelin::pool
