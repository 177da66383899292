// WindowWriter: writes windows of record bytes at the end of an open file on a thread of its
// own, in the order they are handed over, while the caller fills the next window. Every window
// but the last is handed to the system's write-back, from a second thread, as soon as it is in
// the file, so that a later sync finds most of the data on its way to disk already; the last is
// left to the sync (or the system), so an append of one window costs what a plain write costs.
//
// An append of one window is written on the caller's thread when it is handed over, and so is
// every window when no thread can be started.
//
// The first failed write or write-back request ends the writing: later windows are dropped,
// and the failure is what next_window() and finish() return. Bytes written before it stay in
// the file.
//
// Thread-safety: one caller thread uses a writer; from construction to finish() the file is
// used only by the writer (its writes on one thread, write-back requests on another).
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
#include <utility>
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
};

class WindowWriter {
 public:
  // Writes `windows` windows from `offset` on, the end of `file` (open for appending), with at
  // most `in_flight` buffers made (at least 1).
  // REQUIRES: `file` outlives the writer and nothing else uses it until finish() returns.
  WindowWriter(platform::File& file, std::uint64_t offset, std::size_t windows,
               std::size_t in_flight);
  // Finishes if finish() was not called.
  ~WindowWriter();
  WindowWriter(const WindowWriter&) = delete;
  WindowWriter& operator=(const WindowWriter&) = delete;

  // A buffer of at least `len` bytes (its len set to `len`, contents unspecified) to place the
  // next window in: one the writer is done with, else a new one while fewer than `in_flight`
  // exist; otherwise waits for one. The write failure, if writing has failed; Error::no_memory()
  // when no buffer can be allocated.
  Result<WindowBuffer> next_window(std::size_t len);
  // Hands over a filled window, to be written after the ones before it.
  void write(WindowBuffer window);
  // Waits until every window handed over is written and every write-back requested (or
  // writing failed) and stops the threads. The first failure, if any. Idempotent.
  Status finish();

 private:
  void run_writes();
  void run_writebacks();
  // Writes one window at offset_ (unless writing has failed); a window that is not the last is
  // then queued for write-back, or its write-back is requested at once when `inline_writeback`.
  void write_now(const WindowBuffer& window, bool inline_writeback);
  void fail(Error error);

  platform::File& file_;
  std::uint64_t offset_;
  const std::size_t windows_;
  const std::size_t in_flight_;
  std::size_t made_ = 0;     // buffers allocated so far
  std::size_t written_ = 0;  // windows written (or dropped)
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<WindowBuffer> queue_;                                  // handed over, not written yet
  std::vector<WindowBuffer> free_;                                  // written, to be filled again
  std::deque<std::pair<std::uint64_t, std::uint64_t>> writebacks_;  // offset, length
  std::optional<Error> failure_;
  bool done_ = false;          // no more windows will be handed over
  bool writes_ended_ = false;  // the writes' thread has ended (or never ran)
  std::thread writes_;         // not joinable when windows are written on the caller's thread
  std::thread writebacks_thread_;
};

}  // namespace corvelin::storage
