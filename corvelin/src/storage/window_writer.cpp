#include "storage/window_writer.hpp"

#include <new>
#include <system_error>

#include "platform/env.hpp"

namespace corvelin::storage {

WindowWriter::WindowWriter(platform::File& file, std::uint64_t offset, std::size_t windows,
                           std::size_t in_flight)
    : file_(file), offset_(offset), windows_(windows), in_flight_(in_flight == 0 ? 1 : in_flight) {
  if (windows_ < 2) return;  // nothing to overlap
  try {
    writebacks_thread_ = std::thread([this] { run_writebacks(); });
    writes_ = std::thread([this] { run_writes(); });
  } catch (const std::system_error&) {
    // Without its threads the writer writes each window on the caller's thread.
    if (writebacks_thread_.joinable()) {
      {
        std::lock_guard lock(mu_);
        writes_ended_ = true;
      }
      changed_.notify_all();
      writebacks_thread_.join();
    }
  }
}

WindowWriter::~WindowWriter() { (void)finish(); }

Result<WindowBuffer> WindowWriter::next_window(std::size_t len) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return failure_ || !free_.empty() || made_ < in_flight_; });
  if (failure_) return std::unexpected(*failure_);
  WindowBuffer window;
  if (!free_.empty()) {
    window = std::move(free_.back());
    free_.pop_back();
  } else {
    ++made_;
  }
  lock.unlock();
  if (window.capacity < len) {
    window.data.reset();
    try {
      // Not zero-filled: the caller places every byte of the window.
      window.data = std::make_unique_for_overwrite<std::uint8_t[]>(len);
    } catch (const std::bad_alloc&) {
      lock.lock();
      --made_;
      return std::unexpected(Error::no_memory());
    }
    window.capacity = len;
  }
  window.len = len;
  return window;
}

void WindowWriter::write(WindowBuffer window) {
  if (!writes_.joinable()) {
    write_now(window, /*inline_writeback=*/true);
    std::lock_guard lock(mu_);
    free_.push_back(std::move(window));
    return;
  }
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(window));
  }
  changed_.notify_all();
}

Status WindowWriter::finish() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  changed_.notify_all();
  if (writes_.joinable()) writes_.join();
  if (writebacks_thread_.joinable()) writebacks_thread_.join();
  std::lock_guard lock(mu_);
  if (failure_) return std::unexpected(*failure_);
  return {};
}

void WindowWriter::run_writes() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [&] { return done_ || !queue_.empty(); });
    if (queue_.empty()) {  // done_, and every window is written
      writes_ended_ = true;
      changed_.notify_all();
      return;
    }
    WindowBuffer window = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    write_now(window, /*inline_writeback=*/false);
    lock.lock();
    free_.push_back(std::move(window));
    changed_.notify_all();
  }
}

void WindowWriter::run_writebacks() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [&] { return failure_ || !writebacks_.empty() || writes_ended_; });
    // After a failure the requests left are dropped; else they end after the writes.
    if (failure_ || writebacks_.empty()) return;
    const auto [offset, len] = writebacks_.front();
    writebacks_.pop_front();
    lock.unlock();
    Status started = file_.start_writeback(offset, len);
    lock.lock();
    if (!started && !failure_) failure_ = std::move(started).error();
    changed_.notify_all();
  }
}

void WindowWriter::write_now(const WindowBuffer& window, bool inline_writeback) {
  std::uint64_t offset;
  {
    std::lock_guard lock(mu_);
    if (failure_) return;  // after a failure later windows are dropped
    offset = offset_;
  }
  Status done = file_.write_all({window.data.get(), window.len});
  std::unique_lock lock(mu_);
  offset_ += window.len;
  const bool last = ++written_ >= windows_;
  if (done && !last) {
    if (inline_writeback) {
      lock.unlock();
      done = file_.start_writeback(offset, window.len);
      lock.lock();
    } else {
      writebacks_.emplace_back(offset, window.len);
    }
  }
  if (!done && !failure_) failure_ = std::move(done).error();
  changed_.notify_all();
}

}  // namespace corvelin::storage
