// WindowWriter: writes windows of record bytes at the end of an open file on a thread of its
// own, in the order they are handed over, while the caller fills the next window; each window
// is handed to the system's write-back as soon as it is in the file, so that the commit's sync
// finds most of the data on its way to disk already.
//
// The first failed write or write-back request ends the writing: later windows are dropped,
// and the failure is what next_window() and finish() return. Bytes written before it stay in
// the file.
//
// Thread-safety: one caller thread uses a writer; the writer's own thread is the only user of
// the file from construction to finish().
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "corvelin/error.hpp"

namespace corvelin::platform {
class File;
}

namespace corvelin::storage {

// A buffer that one window of records is placed in; it goes back and forth between the
// caller and the writer, so a call allocates only a few of them.
struct WindowBuffer {
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t capacity = 0;
  std::size_t len = 0;  // bytes of the window, at most capacity

  std::span<std::uint8_t> bytes() { return {data.get(), len}; }
};

class WindowWriter {
 public:
  // Writes from `offset` on, the end of `file` (open for appending), with at most `in_flight`
  // buffers made (at least 1). When no thread can be started, windows are written on the
  // caller's thread as they are handed over.
  // REQUIRES: `file` outlives the writer and nothing else uses it until finish() returns.
  WindowWriter(platform::File& file, std::uint64_t offset, std::size_t in_flight);
  // Finishes if finish() was not called.
  ~WindowWriter();
  WindowWriter(const WindowWriter&) = delete;
  WindowWriter& operator=(const WindowWriter&) = delete;

  // A buffer of at least `len` bytes (its len set to `len`, contents unspecified) to place the
  // next window in: one the writer is done with, else a new one while fewer than `in_flight`
  // exist; otherwise waits for one. The write failure, if writing has failed.
  Result<WindowBuffer> next_window(std::size_t len);
  // Hands over a filled window, to be written after the ones before it.
  void write(WindowBuffer window);
  // Waits until every window handed over is written (or writing failed) and stops the thread.
  // The first write or write-back failure, if any. Idempotent.
  Status finish();

 private:
  void run();
  // Writes one window at offset_ and starts its write-back; the first failure is kept.
  void write_now(const WindowBuffer& window);

  platform::File& file_;
  std::uint64_t offset_;
  const std::size_t in_flight_;
  std::size_t made_ = 0;  // buffers allocated so far
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<WindowBuffer> queue_;  // handed over, not written yet
  std::vector<WindowBuffer> free_;  // written, to be filled again
  std::optional<Error> failure_;
  bool done_ = false;   // no more windows will be handed over
  std::thread thread_;  // not joinable when windows are written on the caller's thread
};

}  // namespace corvelin::storage
