// Helpers shared by the fuzz targets: reading parameters off the front of an input, and the
// check that ends a run when a property fails (libFuzzer then keeps the input as a finding).
//
// Each target is one process running one input at a time; nothing here is thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "corvelin/bytes.hpp"

namespace corvelin::fuzz {

// Takes numbers from the front of a fuzz input; what is not there reads as zero.
class InputReader {
 public:
  InputReader(const std::uint8_t* data, std::size_t size) : rest_(data, size) {}

  std::uint8_t u8() { return static_cast<std::uint8_t>(take(1)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(take(4)); }
  std::uint64_t u64() { return take(8); }
  // Everything not taken yet.
  ByteSpan rest() const { return rest_; }

 private:
  std::uint64_t take(std::size_t n) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < n && !rest_.empty(); ++i) {
      value |= std::uint64_t{rest_[0]} << (8 * i);
      rest_ = rest_.subspan(1);
    }
    return value;
  }

  ByteSpan rest_;
};

// Ends the run with `what` when `ok` is false: the input broke a property.
inline void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "property failed: %s\n", what);
  std::abort();
}

}  // namespace corvelin::fuzz
