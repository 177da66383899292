#include "support/fault_env.hpp"

#include <errno.h>

#include <algorithm>

namespace corvelin::testing {

class FaultFile final : public platform::File {
 public:
  FaultFile(FaultEnv& env, std::string path, platform::OpenMode mode,
            std::unique_ptr<platform::File> base)
      : env_(env), path_(std::move(path)), mode_(mode), base_(std::move(base)) {}

  Status read_exact(std::span<std::uint8_t> out) override {
    CORVELIN_RETURN_IF_ERROR(base_->read_exact(out));
    position_ += out.size();
    return {};
  }
  Status read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
    return base_->read_exact_at(offset, out);
  }

  Status write_all(ByteSpan data) override {
    if (mode_ == platform::OpenMode::kAppend) {
      CORVELIN_ASSIGN_OR_RETURN(position_, base_->length());
    }
    std::size_t allowed = data.size();
    bool fail = false;
    std::int64_t budget = env_.write_budget_.load();
    if (budget >= 0) {
      allowed = static_cast<std::size_t>(std::min<std::int64_t>(budget, std::ssize(data)));
      fail = allowed < data.size();
      env_.write_budget_ = budget - static_cast<std::int64_t>(allowed);
    }
    const ByteSpan part = data.first(allowed);
    if (!part.empty()) {
      CORVELIN_RETURN_IF_ERROR(base_->write_all(part));
      if (env_.recording_) {
        std::lock_guard lock(env_.mu_);
        env_.writes_.push_back({path_, position_, {part.begin(), part.end()}});
      }
      position_ += part.size();
    }
    if (fail) return std::unexpected(Error::io_errno(EIO));
    return {};
  }

  Result<std::uint64_t> seek(std::uint64_t offset) override {
    CORVELIN_ASSIGN_OR_RETURN(position_, base_->seek(offset));
    return position_;
  }
  Result<std::uint64_t> seek_end() override {
    CORVELIN_ASSIGN_OR_RETURN(position_, base_->seek_end());
    return position_;
  }
  Result<std::uint64_t> length() override { return base_->length(); }
  Status set_len(std::uint64_t len) override { return base_->set_len(len); }
  Result<std::uint32_t> permission_bits() override { return base_->permission_bits(); }
  Result<platform::FileIdentity> identity() override { return base_->identity(); }
  Status set_permission_bits(std::uint32_t bits) override {
    return base_->set_permission_bits(bits);
  }

  Status sync() override {
    ++env_.syncs_;
    std::int64_t budget = env_.sync_budget_.load();
    if (budget == 0) return std::unexpected(Error::io_errno(EIO));
    if (budget > 0) env_.sync_budget_ = budget - 1;
    return base_->sync();
  }

  Status start_writeback(std::uint64_t offset, std::uint64_t len) override {
    {
      std::lock_guard lock(env_.mu_);
      env_.writebacks_.push_back({path_, offset, len});
    }
    if (env_.fail_writebacks_) return std::unexpected(Error::io_errno(EIO));
    return base_->start_writeback(offset, len);
  }

 private:
  FaultEnv& env_;
  std::string path_;
  platform::OpenMode mode_;
  std::unique_ptr<platform::File> base_;
  std::uint64_t position_ = 0;
};

std::vector<WriteRecord> FaultEnv::take_writes() {
  std::lock_guard lock(mu_);
  return std::exchange(writes_, {});
}

std::vector<WritebackRecord> FaultEnv::take_writebacks() {
  std::lock_guard lock(mu_);
  return std::exchange(writebacks_, {});
}

std::vector<std::string> FaultEnv::occupied_names() {
  std::lock_guard lock(mu_);
  return occupied_;
}

Result<std::unique_ptr<platform::File>> FaultEnv::open(const std::string& path,
                                                       platform::OpenMode mode) {
  if (mode == platform::OpenMode::kCreateExclusive && occupy_budget_ > 0) {
    --occupy_budget_;
    CORVELIN_ASSIGN_OR_RETURN(auto other, base_.open(path, mode));
    const std::string_view text = "other";
    CORVELIN_RETURN_IF_ERROR(
        other->write_all({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
    std::lock_guard lock(mu_);
    occupied_.push_back(path);
  }
  CORVELIN_ASSIGN_OR_RETURN(auto base, base_.open(path, mode));
  return std::make_unique<FaultFile>(*this, path, mode, std::move(base));
}

Status FaultEnv::rename_no_replace(const std::string& from, const std::string& to) {
  if (fail_renames_) return std::unexpected(Error::io_errno(EIO));
  return base_.rename_no_replace(from, to);
}

Status FaultEnv::rename(const std::string& from, const std::string& to) {
  if (fail_renames_) return std::unexpected(Error::io_errno(EIO));
  return base_.rename(from, to);
}

Status FaultEnv::sync_dir(const std::string& dir) {
  ++dir_syncs_;
  return base_.sync_dir(dir);
}

}  // namespace corvelin::testing
