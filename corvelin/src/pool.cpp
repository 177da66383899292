// The process-wide pool on one oneTBB task_arena.
#include "corvelin/pool.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <atomic>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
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

// One start() of a Background: run once, by whichever thread claims it first (a pool thread
// through its queued task, or the caller in wait()).
struct Background::Job {
  enum : int { kQueued, kRunning, kDone };
  void* ctx;
  void (*work)(void*);
  std::exception_ptr thrown;  // what the work threw; read once state is kDone
  std::atomic<int> state{kQueued};

  Job(void* c, void (*w)(void*)) : ctx(c), work(w) {}
  bool claim() {
    int queued = kQueued;
    return state.compare_exchange_strong(queued, kRunning, std::memory_order_acquire);
  }
  void run() noexcept {
    thrown = run_catching(ctx, work);
    state.store(kDone, std::memory_order_release);
    state.notify_all();
  }
  static std::exception_ptr run_catching(void* ctx, void (*work)(void*)) noexcept {
    try {
      work(ctx);
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  }
};

Background::Background() : pooled_(pool_with_threads() != nullptr) {}

Background::~Background() { (void)finish(); }

void Background::start(void* ctx, void (*work)(void*)) {
  if (pooled_) {
    try {
      job_ = std::make_shared<Job>(ctx, work);
    } catch (const std::bad_alloc&) {
      // Nothing to queue it with: it runs now.
    }
  }
  if (!job_) {
    thrown_ = Job::run_catching(ctx, work);
    return;
  }
  try {
    // The queued task shares the job, which outlives the Background when wait() ran it.
    the_pool().arena->enqueue([job = job_] {
      if (job->claim()) job->run();
    });
  } catch (const std::bad_alloc&) {
    // Not queued: wait() runs it.
  }
}

void Background::wait() {
  if (std::exception_ptr thrown = finish()) std::rethrow_exception(thrown);
}

std::exception_ptr Background::finish() noexcept {
  if (!job_) return std::exchange(thrown_, nullptr);
  if (job_->claim()) {
    job_->run();
  } else {
    // A pool thread runs it; this thread blocks outside the pool.
    for (int s = job_->state.load(std::memory_order_acquire); s != Job::kDone;
         s = job_->state.load(std::memory_order_acquire)) {
      job_->state.wait(s, std::memory_order_acquire);
    }
  }
  std::exception_ptr thrown = std::move(job_->thrown);
  job_.reset();
  return thrown;
}

}  // namespace corvelin::pool
