#include "storage/window_writer.hpp"

#include <new>
#include <system_error>
#include <utility>

#include "platform/env.hpp"

namespace corvelin::storage {

WindowWriter::WindowWriter(platform::File& file, std::uint64_t offset, std::size_t in_flight)
    : file_(file), offset_(offset), in_flight_(in_flight == 0 ? 1 : in_flight) {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // No thread to be had: write() writes each window before it returns.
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
  if (!thread_.joinable()) {
    write_now(window);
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
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  std::lock_guard lock(mu_);
  if (failure_) return std::unexpected(*failure_);
  return {};
}

void WindowWriter::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [&] { return done_ || !queue_.empty(); });
    if (queue_.empty()) return;  // done_, and every window is written
    WindowBuffer window = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    write_now(window);
    lock.lock();
    free_.push_back(std::move(window));
    changed_.notify_all();
  }
}

void WindowWriter::write_now(const WindowBuffer& window) {
  {
    std::lock_guard lock(mu_);
    if (failure_) return;  // after a failure later windows are dropped
  }
  const ByteSpan bytes(window.data.get(), window.len);
  Status done = file_.write_all(bytes);
  if (done) done = file_.start_writeback(offset_, bytes.size());
  offset_ += bytes.size();
  if (!done) {
    std::lock_guard lock(mu_);
    if (!failure_) failure_ = std::move(done).error();
  }
}

}  // namespace corvelin::storage
