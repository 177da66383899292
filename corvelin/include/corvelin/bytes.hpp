// Little-endian byte coding helpers shared by every stored structure.
//
// ByteWriter appends to a vector the caller has reserved at its final size; ByteReader reads
// from a borrowed span with bounds checks and never reads outside it. Neither is thread-safe;
// both are cheap to construct.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

namespace corvelin {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

// What a thread keeps of a scratch buffer between the calls that borrow it: a larger buffer
// (the record of one huge molecule, say) is released after use, so a thread never holds more
// than this for the rest of the process.
inline constexpr std::size_t kScratchKeepBytes = std::size_t{1} << 20;

// Releases the memory of the scratch buffer `buffer` when its capacity is above
// kScratchKeepBytes; a smaller buffer keeps its capacity for the next use.
template <class T>
void trim_scratch(std::vector<T>& buffer) {
  if (buffer.capacity() > kScratchKeepBytes / sizeof(T)) std::vector<T>().swap(buffer);
}

// Loads a little-endian T from `p`, which must hold sizeof(T) readable bytes.
template <class T>
inline T load_le(const std::uint8_t* p) {
  static_assert(std::is_trivially_copyable_v<T>);
  T value;
  std::memcpy(&value, p, sizeof(T));
  if constexpr (std::endian::native == std::endian::big && std::is_integral_v<T>) {
    value = std::byteswap(value);
  }
  return value;
}

// Stores `value` little-endian at `p`, which must hold sizeof(T) writable bytes.
template <class T>
inline void store_le(std::uint8_t* p, T value) {
  static_assert(std::is_trivially_copyable_v<T>);
  if constexpr (std::endian::native == std::endian::big && std::is_integral_v<T>) {
    value = std::byteswap(value);
  }
  std::memcpy(p, &value, sizeof(T));
}

// The engine stores floating-point values and arrays of them by block copy; that is the
// little-endian layout only on a little-endian target.
static_assert(std::endian::native == std::endian::little,
              "corvelin stores numeric arrays by block copy and needs a little-endian target");

// Where well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF) ends in
// `data`. valid_up_to is the length of the longest well-formed prefix. When the data is not
// well-formed, error_len is the length of the invalid sequence that starts there (1 to 3
// bytes: the lead byte and the continuation bytes accepted before the first refused one), or 0
// when the data ends inside a sequence that is well-formed so far.
struct Utf8Check {
  bool ok = true;
  std::size_t valid_up_to = 0;
  std::size_t error_len = 0;
};

inline Utf8Check check_utf8(ByteSpan data) {
  std::size_t i = 0;
  const std::size_t n = data.size();
  while (i < n) {
    const std::uint8_t b0 = data[i];
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint8_t lo = 0x80;  // bounds of the second byte
    std::uint8_t hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      if (b0 == 0xE0) lo = 0xA0;  // overlong
      if (b0 == 0xED) hi = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      if (b0 == 0xF0) lo = 0x90;  // overlong
      if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return {false, i, 1};
    }
    for (std::size_t j = 1; j < len; ++j) {
      if (i + j == n) return {false, i, 0};
      if (data[i + j] < lo || data[i + j] > hi) return {false, i, j};
      lo = 0x80;  // bounds of the later continuation bytes
      hi = 0xBF;
    }
    i += len;
  }
  return {true, n, 0};
}

// Whether `data` is well-formed UTF-8.
inline bool is_valid_utf8(ByteSpan data) { return check_utf8(data).ok; }

class ByteWriter {
 public:
  // REQUIRES: `out` outlives the writer. Appends at its end.
  explicit ByteWriter(Bytes& out) : out_(out) {}

  template <class T>
  void put(T value) {
    const std::size_t at = out_.size();
    out_.resize(at + sizeof(T));
    store_le(out_.data() + at, value);
  }
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) { put(v); }
  void u32(std::uint32_t v) { put(v); }
  void u64(std::uint64_t v) { put(v); }
  void i32(std::int32_t v) { put(v); }
  void i64(std::int64_t v) { put(v); }
  void f32(float v) { put(v); }
  void f64(double v) { put(v); }
  void bytes(const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    out_.insert(out_.end(), p, p + n);
  }
  void bytes(ByteSpan data) { out_.insert(out_.end(), data.begin(), data.end()); }
  void text(std::string_view s) { bytes(s.data(), s.size()); }

 private:
  Bytes& out_;
};

// Writes little-endian values at a cursor into memory sized beforehand: the fast form of
// ByteWriter for structures whose exact size is computed first.
class SpanWriter {
 public:
  // REQUIRES: `out` outlives the writer and has room for everything written.
  explicit SpanWriter(std::span<std::uint8_t> out) : out_(out) {}

  template <class T>
  void put(T value) {
    store_le(out_.data() + at_, value);
    at_ += sizeof(T);
  }
  void u8(std::uint8_t v) { out_[at_++] = v; }
  void u16(std::uint16_t v) { put(v); }
  void u32(std::uint32_t v) { put(v); }
  void bytes(ByteSpan data) {
    if (!data.empty()) std::memcpy(out_.data() + at_, data.data(), data.size());
    at_ += data.size();
  }
  void text(std::string_view s) {
    bytes({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
  }
  std::size_t position() const { return at_; }

 private:
  std::span<std::uint8_t> out_;
  std::size_t at_ = 0;
};

class ByteReader {
 public:
  // REQUIRES: the bytes behind `data` outlive the reader and every span it returns.
  explicit ByteReader(ByteSpan data) : data_(data) {}

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return data_.size() - pos_; }
  bool at_end() const { return pos_ == data_.size(); }

  template <class T>
  std::optional<T> get() {
    if (remaining() < sizeof(T)) return std::nullopt;
    T value = load_le<T>(data_.data() + pos_);
    pos_ += sizeof(T);
    return value;
  }
  std::optional<std::uint8_t> u8() { return get<std::uint8_t>(); }
  std::optional<std::uint16_t> u16() { return get<std::uint16_t>(); }
  std::optional<std::uint32_t> u32() { return get<std::uint32_t>(); }
  std::optional<std::uint64_t> u64() { return get<std::uint64_t>(); }

  // The next `n` bytes, or nothing (and no advance) when fewer remain.
  std::optional<ByteSpan> take(std::size_t n) {
    if (remaining() < n) return std::nullopt;
    ByteSpan out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }

 private:
  ByteSpan data_;
  std::size_t pos_ = 0;
};

}  // namespace corvelin
