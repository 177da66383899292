// FaultEnv: a platform Env over the real file system that can fail chosen writes, syncs and
// write-back requests and record every write and write-back request, for crash and fault tests.
// Test helper; the counters are atomic, so the parallel read path may use it, but faults are armed
// from one thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/env.hpp"

namespace corvelin::testing {

// One write as it reached the file: where and what.
struct WriteRecord {
  std::string path;
  std::uint64_t offset;
  std::vector<std::uint8_t> bytes;
};

// One request to start writing a range back to disk.
struct WritebackRecord {
  std::string path;
  std::uint64_t offset;
  std::uint64_t len;
  friend bool operator==(const WritebackRecord&, const WritebackRecord&) = default;
};

class FaultEnv : public platform::Env {
 public:
  explicit FaultEnv(platform::Env& base = platform::Env::system()) : base_(base) {}

  // After `bytes` more bytes have been written, every write fails with EIO; the write that
  // crosses the budget writes its first bytes (up to the budget) before it fails.
  void fail_writes_after(std::uint64_t bytes) { write_budget_ = static_cast<std::int64_t>(bytes); }
  // The next `count` syncs of files pass; every later one fails with EIO.
  void fail_syncs_after(std::uint64_t count) { sync_budget_ = static_cast<std::int64_t>(count); }
  // Requests to start write-back fail with EIO (nothing is passed on).
  void fail_writebacks(bool fail) { fail_writebacks_ = fail; }
  // Renames fail with EIO.
  void fail_renames(bool fail) { fail_renames_ = fail; }
  // The next `count` exclusive creations find their name already held: just before each, a
  // file holding "other" is made under that name (as another process or an earlier crash
  // might have left it), so the creation fails with EEXIST.
  void occupy_exclusive_creates(std::uint64_t count) { occupy_budget_ = count; }
  // The names occupied so far, in order.
  std::vector<std::string> occupied_names();
  // Removes every armed fault.
  void heal() {
    write_budget_ = -1;
    sync_budget_ = -1;
    fail_renames_ = false;
    fail_writebacks_ = false;
    occupy_budget_ = 0;
  }
  void record_writes(bool on) { recording_ = on; }
  std::vector<WriteRecord> take_writes();
  // Every write-back request since the last call, failed ones included, in order.
  std::vector<WritebackRecord> take_writebacks();

  std::uint64_t syncs() const { return syncs_; }
  std::uint64_t dir_syncs() const { return dir_syncs_; }

  Result<std::unique_ptr<platform::File>> open(const std::string& path,
                                               platform::OpenMode mode) override;
  Result<std::shared_ptr<const platform::MappedFile>> map_file(const std::string& path) override {
    return base_.map_file(path);
  }
  Status rename(const std::string& from, const std::string& to) override;
  Status rename_no_replace(const std::string& from, const std::string& to) override;
  Status remove(const std::string& path) override { return base_.remove(path); }
  Status sync_dir(const std::string& dir) override;
  Result<std::string> resolve_symlinks(const std::string& path) override {
    return base_.resolve_symlinks(path);
  }

 private:
  friend class FaultFile;

  platform::Env& base_;
  std::atomic<std::int64_t> write_budget_{-1};  // -1: unlimited
  std::atomic<std::int64_t> sync_budget_{-1};
  std::atomic<bool> fail_renames_{false};
  std::atomic<bool> fail_writebacks_{false};
  std::atomic<std::uint64_t> occupy_budget_{0};
  std::atomic<bool> recording_{false};
  std::atomic<std::uint64_t> syncs_{0};
  std::atomic<std::uint64_t> dir_syncs_{0};
  std::mutex mu_;
  std::vector<WriteRecord> writes_;
  std::vector<WritebackRecord> writebacks_;
  std::vector<std::string> occupied_;
};

}  // namespace corvelin::testing
