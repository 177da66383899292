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

// Calls body(ctx, i) for i in [0, n) on the pool's threads. The exception of the lowest
// throwing position is kept and rethrown after the loop, so none reaches the scheduler.
void run_on_pool(const Pool& pool, std::size_t n, void* ctx, void (*body)(void*, std::size_t)) {
  detail::LowestFailure<std::exception_ptr> thrown;
  pool.arena->execute([&] {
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
  });
  if (auto& exception = thrown.failure()) std::rethrow_exception(*exception);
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
  auto serial = [&] {
    for (std::size_t i = 0; i < n; ++i) body(ctx, i);
  };
  if (n == 1 || thread_count() == 1) return serial();
  const Pool& pool = the_pool();
  if (platform::current_process_id() != pool.owner_pid) return serial();
  run_on_pool(pool, n, ctx, body);
}

struct Background::State {
  const Pool& pool;
  oneapi::tbb::task_group group;
  bool running = false;
};

Background::Background() : state_(nullptr) {
  if (thread_count() == 1) return;
  const Pool& pool = the_pool();
  if (platform::current_process_id() != pool.owner_pid) return;
  state_ = new State{pool, {}, false};
}

Background::~Background() {
  wait();
  delete state_;
}

void Background::start(void* ctx, void (*work)(void*)) {
  if (state_ == nullptr) return work(ctx);
  state_->running = true;
  state_->pool.arena->execute([&] { state_->group.run([ctx, work] { work(ctx); }); });
}

void Background::wait() {
  if (state_ == nullptr || !state_->running) return;
  state_->pool.arena->execute([&] { state_->group.wait(); });
  state_->running = false;
}

}  // namespace corvelin::pool
