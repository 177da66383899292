#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/env.hpp"
#include "support/temp_dir.hpp"

namespace corvelin::platform {
namespace {

using corvelin::testing::read_file_bytes;
using corvelin::testing::TempDir;
using corvelin::testing::write_file_bytes;

Bytes pattern(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return out;
}

TEST(PlatformTest, WriteSeekReadAndLength) {
  TempDir dir;
  Env& env = Env::system();
  const std::string path = dir.file("f");
  {
    auto f = env.open(path, OpenMode::kCreateTruncate);
    ASSERT_TRUE(f) << f.error().to_string();
    ASSERT_TRUE((*f)->write_all(pattern(100)));
    EXPECT_EQ((*f)->seek(10).value(), 10u);
    ASSERT_TRUE((*f)->write_all(Bytes{0xAA, 0xBB}));
    EXPECT_EQ((*f)->seek_end().value(), 100u);
    EXPECT_EQ((*f)->length().value(), 100u);
    ASSERT_TRUE((*f)->sync());
  }
  Bytes expect = pattern(100);
  expect[10] = 0xAA;
  expect[11] = 0xBB;
  EXPECT_EQ(read_file_bytes(path), expect);

  auto f = env.open(path, OpenMode::kReadOnly);
  ASSERT_TRUE(f);
  Bytes got(8);
  ASSERT_TRUE((*f)->seek(8));
  ASSERT_TRUE((*f)->read_exact(got));
  EXPECT_EQ(got, Bytes(expect.begin() + 8, expect.begin() + 16));
  ASSERT_TRUE((*f)->read_exact_at(92, got));
  EXPECT_EQ(got, Bytes(expect.begin() + 92, expect.end()));
}

TEST(PlatformTest, ShortReadIsUnexpectedEof) {
  TempDir dir;
  write_file_bytes(dir.file("f"), pattern(10));
  auto f = Env::system().open(dir.file("f"), OpenMode::kReadOnly);
  ASSERT_TRUE(f);
  Bytes got(11);
  auto r = (*f)->read_exact(got);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "IO error: failed to fill whole buffer");
  auto at = (*f)->read_exact_at(5, std::span(got).first(6));
  ASSERT_FALSE(at);
  EXPECT_EQ(at.error(), Error::unexpected_eof());
  EXPECT_TRUE((*f)->read_exact_at(4, std::span(got).first(6)));
}

TEST(PlatformTest, OpenModes) {
  TempDir dir;
  Env& env = Env::system();
  const std::string path = dir.file("f");

  auto missing = env.open(path, OpenMode::kReadOnly);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
  EXPECT_EQ(missing.error().os_code(), ENOENT);
  EXPECT_EQ(env.open(path, OpenMode::kWrite).error().os_code(), ENOENT);
  EXPECT_EQ(env.open(path, OpenMode::kAppend).error().os_code(), ENOENT);

  ASSERT_TRUE(env.open(path, OpenMode::kCreateExclusive));
  EXPECT_EQ(env.open(path, OpenMode::kCreateExclusive).error().os_code(), EEXIST);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  {
    auto w = env.open(path, OpenMode::kWrite);
    ASSERT_TRUE(w);
    EXPECT_EQ((*w)->permission_bits().value(), 0666 & ~mask);
    ASSERT_TRUE((*w)->set_permission_bits(0602));  // exactly these bits, whatever the umask
    EXPECT_EQ((*w)->permission_bits().value(), 0602u);
  }

  write_file_bytes(path, pattern(20));
  {
    auto app = env.open(path, OpenMode::kAppend);
    ASSERT_TRUE(app);
    ASSERT_TRUE((*app)->seek(0));
    ASSERT_TRUE((*app)->write_all(Bytes{1, 2}));  // appends whatever the position
  }
  EXPECT_EQ(read_file_bytes(path).size(), 22u);
  {
    auto w = env.open(path, OpenMode::kWrite);  // no truncation
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->write_all(Bytes{9}));
    ASSERT_TRUE((*w)->set_len(5));
    EXPECT_EQ((*w)->length().value(), 5u);
  }
  EXPECT_EQ(read_file_bytes(path), (Bytes{9, 10, 17, 24, 31}));
  ASSERT_TRUE(env.open(path, OpenMode::kCreateTruncate));
  EXPECT_TRUE(read_file_bytes(path).empty());

  auto ro = env.open(path, OpenMode::kReadOnly);
  ASSERT_TRUE(ro);
  EXPECT_FALSE((*ro)->write_all(Bytes{1}));
}

TEST(PlatformTest, MapKeepsOldBytesAfterRenameOverAndOutlivesEnvCalls) {
  TempDir dir;
  Env& env = Env::system();
  write_file_bytes(dir.file("db"), pattern(5000));
  auto map = env.map_file(dir.file("db"));
  ASSERT_TRUE(map) << map.error().to_string();
  EXPECT_EQ((*map)->size(), 5000u);

  // Replacing the file by rename leaves the mapped bytes of the old file readable.
  write_file_bytes(dir.file("tmp"), Bytes(10, 0xEE));
  ASSERT_TRUE(env.rename(dir.file("tmp"), dir.file("db")));
  ASSERT_TRUE(env.sync_dir(dir.path()));
  const Bytes want = pattern(5000);
  EXPECT_TRUE(std::equal(want.begin(), want.end(), (*map)->bytes().begin()));
  EXPECT_EQ(read_file_bytes(dir.file("db")), Bytes(10, 0xEE));

  write_file_bytes(dir.file("empty"), {});
  auto empty = env.map_file(dir.file("empty"));
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)->size(), 0u);
  EXPECT_EQ(env.map_file(dir.file("none")).error().os_code(), ENOENT);
}

TEST(PlatformTest, RenameNoReplaceTakesOnlyAFreeName) {
  TempDir dir;
  Env& env = Env::system();
  write_file_bytes(dir.file("tmp"), Bytes{7});
  write_file_bytes(dir.file("taken"), Bytes{1});
  ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0700), 0);
  for (const char* name : {"taken", "folder"}) {
    const Status refused = env.rename_no_replace(dir.file("tmp"), dir.file(name));
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().os_code(), EEXIST);
  }
  EXPECT_EQ(read_file_bytes(dir.file("taken")), Bytes{1});
  EXPECT_EQ(read_file_bytes(dir.file("tmp")), Bytes{7});
  ASSERT_TRUE(env.rename_no_replace(dir.file("tmp"), dir.file("free")));
  EXPECT_EQ(read_file_bytes(dir.file("free")), Bytes{7});
  EXPECT_EQ(testing::list_dir(dir.path()), (std::vector<std::string>{"folder", "free", "taken"}));
}

TEST(PlatformTest, ResolveSymlinksFollowsChainsAndDanglingLinks) {
  TempDir dir;
  Env& env = Env::system();
  write_file_bytes(dir.file("real"), {});
  ASSERT_EQ(::symlink("real", dir.file("a").c_str()), 0);                 // relative
  ASSERT_EQ(::symlink(dir.file("a").c_str(), dir.file("b").c_str()), 0);  // absolute, to a link
  ASSERT_EQ(::symlink("missing", dir.file("c").c_str()), 0);              // dangling
  EXPECT_EQ(env.resolve_symlinks(dir.file("b")).value(), dir.file("real"));
  EXPECT_EQ(env.resolve_symlinks(dir.file("a")).value(), dir.file("real"));
  EXPECT_EQ(env.resolve_symlinks(dir.file("c")).value(), dir.file("missing"));
  EXPECT_EQ(env.resolve_symlinks(dir.file("real")).value(), dir.file("real"));
  EXPECT_EQ(env.resolve_symlinks(dir.file("nothing")).value(), dir.file("nothing"));
  ASSERT_EQ(::symlink("loop2", dir.file("loop1").c_str()), 0);
  ASSERT_EQ(::symlink("loop1", dir.file("loop2").c_str()), 0);
  EXPECT_EQ(env.resolve_symlinks(dir.file("loop1")).error().os_code(), ELOOP);
}

TEST(PlatformTest, FolderHelpers) {
  EXPECT_EQ(parent_dir("a/b/c.db"), "a/b");
  EXPECT_EQ(parent_dir("c.db"), ".");
  EXPECT_EQ(parent_dir("/c.db"), "/");
  EXPECT_EQ(current_process_id(), static_cast<std::uint64_t>(::getpid()));
  TempDir dir;
  EXPECT_TRUE(Env::system().sync_dir(dir.path()));
  EXPECT_FALSE(Env::system().sync_dir(dir.file("missing")));
  EXPECT_FALSE(Env::system().remove(dir.file("missing")));
}

#if defined(__linux__)
// The CPUs in the calling thread's affinity mask (machines of up to 1,024 CPUs).
std::vector<int> mask_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(::sched_getaffinity(0, sizeof(set), &set), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

// A thread restricted to the first `n` CPUs of the mask counts `n`; the test's own thread keeps
// its mask.
TEST(PlatformTest, UsableCpusAreTheAffinityMask) {
  const std::vector<int> cpus = mask_cpus();
  ASSERT_FALSE(cpus.empty());
  EXPECT_EQ(usable_cpu_count(), cpus.size());
  for (std::size_t n : {std::size_t{1}, std::size_t{2}}) {
    if (n > cpus.size()) break;
    std::size_t counted = 0;
    std::thread([&] {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (std::size_t i = 0; i < n; ++i) CPU_SET(cpus[i], &set);
      ASSERT_EQ(::sched_setaffinity(0, sizeof(set), &set), 0);
      counted = usable_cpu_count();
    }).join();
    EXPECT_EQ(counted, n);
  }
  EXPECT_EQ(usable_cpu_count(), cpus.size());
}

// A fake kernel of kFakeCpus CPUs, of which those in kFakeMask are in the mask: it refuses
// smaller sets as the kernel does.
constexpr std::size_t kFakeCpus = 5000;
constexpr int kFakeMask[] = {0, 1023, 1024, 4999};
std::vector<std::size_t> g_asked;  // the set sizes asked for, in bytes

int fake_kernel(std::size_t bytes, void* set) {
  g_asked.push_back(bytes);
  if (bytes < CPU_ALLOC_SIZE(kFakeCpus)) return EINVAL;
  for (int cpu : kFakeMask) CPU_SET_S(cpu, bytes, static_cast<cpu_set_t*>(set));
  return 0;
}

TEST(PlatformTest, AffinityCountGrowsTheSetToTheKernels) {
  g_asked.clear();
  EXPECT_EQ(affinity_cpu_count(fake_kernel), std::size(kFakeMask));
  ASSERT_EQ(g_asked.size(), 4u);  // 1,024, 2,048, 4,096 and 8,192 CPUs
  EXPECT_EQ(g_asked.front(), CPU_ALLOC_SIZE(1024));
  EXPECT_EQ(g_asked.back(), CPU_ALLOC_SIZE(8192));
  // Failures other than a small set, an empty mask and a kernel that refuses every set count 1.
  const AffinityQuery failing[] = {
      [](std::size_t, void*) { return EPERM; },
      [](std::size_t, void*) { return 0; },
      [](std::size_t, void*) { return EINVAL; },
  };
  for (AffinityQuery query : failing) EXPECT_EQ(affinity_cpu_count(query), 1u);
}
#endif

// The page size is the system's, a power of two, and anonymous mappings come in whole pages.
TEST(PlatformTest, PageSizeIsTheSystems) {
  const std::size_t page = page_size();
  EXPECT_EQ(page, static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)));
  EXPECT_GE(page, 4096u);
  EXPECT_EQ(page & (page - 1), 0u);
  std::uint8_t* const data = map_anonymous(page + 1);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(data) % page, 0u);
  data[2 * page - 1] = 1;  // the rest of the last page is mapped too
  unmap_anonymous(data, 2 * page);
}

std::atomic<int> g_signals{0};
void count_signal(int) { g_signals.fetch_add(1, std::memory_order_relaxed); }

// Reads and writes through a pipe while both threads are showered with a signal whose handler
// does not restart system calls: every interrupted call must be retried.
TEST(PlatformTest, ExactReadAndWriteSurviveSignals) {
  struct sigaction sa = {};
  sa.sa_handler = count_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART
  struct sigaction old;
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);

  TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const Bytes data = pattern(1 << 20);
  std::atomic<bool> done_reading{false}, done_writing{false};
  Status read_status, write_status;
  Bytes got(data.size());

  std::thread reader([&] {
    auto f = Env::system().open(fifo, OpenMode::kReadOnly);
    if (!f) {
      read_status = std::unexpected(f.error());
    } else {
      for (std::size_t at = 0; at < got.size() && read_status; at += 65536) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        read_status = (*f)->read_exact(std::span(got).subspan(at, 65536));
      }
    }
    done_reading = true;
  });
  std::thread writer([&] {
    auto f = Env::system().open(fifo, OpenMode::kWrite);
    write_status = f ? (*f)->write_all(data) : Status(std::unexpected(f.error()));
    done_writing = true;
  });
  while (!done_reading || !done_writing) {
    if (!done_reading) ::pthread_kill(reader.native_handle(), SIGUSR1);
    if (!done_writing) ::pthread_kill(writer.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  reader.join();
  writer.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  ASSERT_TRUE(read_status) << read_status.error().to_string();
  ASSERT_TRUE(write_status) << write_status.error().to_string();
  EXPECT_EQ(got, data);
  EXPECT_GT(g_signals.load(), 0);
}

// A fork while another thread holds the start-up lock waits until it is released: the child
// sees the start-up complete, and takes the lock itself without waiting for ever.
TEST(PlatformTest, ForkWaitsForTheStartupLockAndTheChildFindsItFree) {
  std::atomic<bool> held{false};
  std::atomic<bool> complete{false};
  std::thread starter([&] {
    const StartupLock lock;
    held = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a start-up in progress
    complete = true;
  });
  while (!held) std::this_thread::yield();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::alarm(10);  // a lock copied as held would hang here: end the child instead
    const bool was_complete = complete.load();
    { const StartupLock lock; }
    ::_exit(was_complete ? 0 : 3);
  }
  starter.join();
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the fork did not wait for the start-up";
  const StartupLock lock;  // free again in the parent
}

}  // namespace
}  // namespace corvelin::platform
