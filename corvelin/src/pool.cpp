// The process-wide pool on one oneTBB task_arena.
#include "corvelin/pool.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <atomic>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <utility>

#include "platform/env.hpp"

namespace corvelin::pool {
namespace {

// The value of a variable when it is a positive decimal number, else nothing.
std::optional<std::size_t> positive_decimal(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  const char* end = text + std::strlen(text);
  std::size_t value = 0;
  const auto [ptr, ec] = std::from_chars(text, end, value, 10);
  if (ec != std::errc() || ptr != end || value == 0) return std::nullopt;
  return value;
}

struct Pool {
  std::uint64_t owner_pid;  // the process that made the arena; a forked child runs serially
  // Lets the arena have more threads than the CPUs oneTBB counts (those this process may use):
  // a pool size asked for is met, without oneTBB's warning that it ignores the request.
  oneapi::tbb::global_control* limit;
  oneapi::tbb::task_arena* arena;
};

// The pool once made, else null. Never destroyed: a forked child that exits must not tear down
// an arena whose threads exist only in its parent.
std::atomic<const Pool*> g_pool{nullptr};

// The pool size once read from the environment, else 0.
std::atomic<std::size_t> g_thread_count{0};

const Pool* make_pool() {
  const int size = static_cast<int>(std::min<std::size_t>(thread_count(), INT_MAX));
  auto* p = new Pool{platform::current_process_id(), nullptr, nullptr};
  if (static_cast<std::size_t>(size) > platform::usable_cpu_count()) {
    p->limit = new oneapi::tbb::global_control(oneapi::tbb::global_control::max_allowed_parallelism,
                                               static_cast<std::size_t>(size));
  }
  p->arena = new oneapi::tbb::task_arena(size);
  p->arena->initialize();
  return p;
}

// The pool, made on first use under the start-up lock (not a function-local static, whose
// guard a fork during the start-up would copy as held for ever): a fork waits for the start-up
// to finish, so a child sees no pool or a complete one.
const Pool& the_pool() {
  if (const Pool* pool = g_pool.load(std::memory_order_acquire)) return *pool;
  const platform::StartupLock lock;
  const Pool* pool = g_pool.load(std::memory_order_relaxed);
  if (pool == nullptr) {
    pool = make_pool();
    g_pool.store(pool, std::memory_order_release);
  }
  return *pool;
}

// Calls body(ctx, i) for i in [0, n) on the pool's threads. The loop is isolated: while the
// calling thread waits for it, it runs tasks of this loop only. The exception of the lowest
// throwing position is kept and rethrown after the loop, so none reaches the scheduler.
void run_on_pool(const Pool& pool, std::size_t n, void* ctx, void (*body)(void*, std::size_t)) {
  detail::LowestFailure<std::exception_ptr> thrown;
  auto loop = [&] {
    oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<std::size_t>(0, n),
                              [&](const oneapi::tbb::blocked_range<std::size_t>& r) {
                                for (std::size_t i = r.begin(); i != r.end(); ++i) {
                                  if (thrown.failed_below(i)) return;
                                  try {
                                    body(ctx, i);
                                  } catch (...) {
                                    thrown.report(i, std::current_exception());
                                  }
                                }
                              });
  };
  pool.arena->execute([&] { oneapi::tbb::this_task_arena::isolate(loop); });
  if (auto& exception = thrown.failure()) std::rethrow_exception(*exception);
}

// The pool when this process may run work on its threads, else null (a pool of one thread, or
// a forked child).
const Pool* pool_with_threads() {
  if (thread_count() == 1) return nullptr;
  const Pool& pool = the_pool();
  return platform::current_process_id() == pool.owner_pid ? &pool : nullptr;
}

}  // namespace

std::size_t size_from_environment(const char* num_threads, const char* num_cpus,
                                  std::size_t usable_cpus) {
  if (auto n = positive_decimal(num_threads)) return *n;
  if (auto n = positive_decimal(num_cpus)) return *n;
  return usable_cpus > 0 ? usable_cpus : 1;
}

// Without a lock: threads that race on the first call each read the environment, and the first
// value stored is the one every caller gets.
std::size_t thread_count() {
  std::size_t count = g_thread_count.load(std::memory_order_relaxed);
  if (count != 0) return count;
  const std::size_t read =
      size_from_environment(std::getenv("RAYON_NUM_THREADS"), std::getenv("RAYON_RS_NUM_CPUS"),
                            platform::usable_cpu_count());
  return g_thread_count.compare_exchange_strong(count, read, std::memory_order_relaxed) ? read
                                                                                        : count;
}

void parallel_for_index(std::size_t n, void* ctx, void (*body)(void*, std::size_t)) {
  if (n == 0) return;
  const Pool* pool = n == 1 ? nullptr : pool_with_threads();
  if (pool == nullptr) {
    for (std::size_t i = 0; i < n; ++i) body(ctx, i);
    return;
  }
  run_on_pool(*pool, n, ctx, body);
}

// A Background's pool side: its work is a task of `group`, queued in the arena.
struct Background::State {
  const Pool& pool;
  oneapi::tbb::task_group group;
  std::exception_ptr thrown;  // what the work threw; read once it has run
  std::atomic<bool> done{false};
  bool running = false;
};

namespace {

// work(ctx), and what it threw, else null.
std::exception_ptr run_catching(void* ctx, void (*work)(void*)) noexcept {
  try {
    work(ctx);
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

}  // namespace

Background::Background() {
  if (const Pool* pool = pool_with_threads()) state_ = new State{*pool, {}, {}, {}, false};
}

Background::~Background() {
  (void)finish();
  delete state_;
}

void Background::start(void* ctx, void (*work)(void*)) {
  if (state_ != nullptr) {
    State& s = *state_;
    s.done.store(false, std::memory_order_relaxed);
    try {
      // Queued without joining the arena, so start() never waits for a place in it.
      s.pool.arena->enqueue(s.group.defer([&s, ctx, work] {
        s.thrown = run_catching(ctx, work);
        s.done.store(true, std::memory_order_release);
        s.done.notify_all();
      }));
      s.running = true;
      return;
    } catch (const std::bad_alloc&) {
      // Not queued: it runs now.
    }
  }
  thrown_ = run_catching(ctx, work);
}

void Background::wait() {
  if (std::exception_ptr thrown = finish()) std::rethrow_exception(thrown);
}

std::exception_ptr Background::finish() noexcept {
  if (state_ == nullptr || !state_->running) return std::exchange(thrown_, nullptr);
  State& s = *state_;
  s.running = false;
  try {
    // Runs pool tasks while it waits: the work itself when no pool thread has taken it, else
    // the tasks of its loops, or any other. It is handed to a pool thread when this thread
    // finds no free place in the arena.
    s.pool.arena->execute([&] { s.group.wait(); });
  } catch (...) {
    // The wait could not be set up (memory ran out): this thread blocks until the work ran.
    while (!s.done.load(std::memory_order_acquire)) s.done.wait(false, std::memory_order_acquire);
    // The task may still be touching the state as it ends, so the state is left to it (a few
    // hundred bytes, never freed) and later work runs at start().
    state_ = nullptr;
  }
  return std::exchange(s.thrown, nullptr);
}

}  // namespace corvelin::pool
