// CompressionType and the record codecs: every record is stored alone as one raw LZ4 block
// (high-compression encoder, level 12, no size prefix), one Zstandard frame, or unchanged.
//
// compress and decompress are pure functions: each call makes and frees its own codec
// context, so any number of calls may run on different threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "corvelin/bytes.hpp"
#include "corvelin/error.hpp"

namespace corvelin {

// The codec of a database, fixed at creation and stored in every header slot as a u8 tag and
// an i32 level. The level belongs to Zstandard; None and Lz4 carry one without effect.
struct CompressionType {
  enum class Kind : std::uint8_t { None = 0, Lz4 = 1, Zstd = 2 };

  Kind kind = Kind::None;
  std::int32_t level = 0;

  static constexpr CompressionType none(std::int32_t level = 0) { return {Kind::None, level}; }
  static constexpr CompressionType lz4(std::int32_t level = 0) { return {Kind::Lz4, level}; }
  static constexpr CompressionType zstd(std::int32_t level) { return {Kind::Zstd, level}; }

  // The stored tag: 0 none, 1 LZ4, 2 Zstandard.
  constexpr std::uint8_t tag() const { return static_cast<std::uint8_t>(kind); }
  // "none", "lz4" or "zstd".
  std::string_view name() const;
  constexpr bool is_compressed() const { return kind != Kind::None; }

  friend constexpr bool operator==(const CompressionType&, const CompressionType&) = default;
};

// The largest input the LZ4 block encoder accepts (2113929216 bytes).
inline constexpr std::uint64_t kLz4MaxInputSize = 0x7E000000;
// Output capacity ceiling when decompressing without a size hint (1 GiB).
inline constexpr std::uint64_t kMaxUnhintedCapacity = 1073741824;

// The stored form of `record` under `compression`, as a new buffer; Error::Compression
// ("LZ4 compression failed: {}" or "Zstd compression failed: {}") on failure.
Result<Bytes> compress(ByteSpan record, CompressionType compression);

// The record bytes of `stored` under `compression`, as a new buffer. `size_hint` is the
// record's uncompressed length from its index entry: the decoded record may not exceed it,
// and a larger hint is harmless. Error::Compression ("LZ4 decompression failed: {}",
// "LZ4 decompressed-size hint {} exceeds i32::MAX" or "Zstd decompression failed: {}") on
// corrupt bytes or a record larger than the hint.
// The hint and the sizes a frame declares come from a file and are not trusted: memory grows
// with what the stored bytes really decode to (Zstandard output is decoded in streaming mode
// into a buffer that grows as it arrives, at most 1 MiB before any arrives; LZ4 output is at
// most 255 x the stored length), and an allocation that fails is an Error marked
// is_out_of_memory(), never an exception.
Result<Bytes> decompress(ByteSpan stored, CompressionType compression,
                         std::optional<std::uint64_t> size_hint);

// The record that decompress(stored, compression, out.size()) gives, written to the start of
// `out` instead of a new buffer: its length, or that call's error. An LZ4 block, and a Zstandard
// record of one frame that declares its size, are decoded in place without allocating; any
// other record (and any failure) is what decompress itself gives, copied.
// REQUIRES: compression.is_compressed() (a decompressed record is never longer than its hint).
Result<std::size_t> decompress_into(ByteSpan stored, CompressionType compression,
                                    std::span<std::uint8_t> out);

// The most bytes decompress(stored, compression, size_hint) can return: the stored length for
// no compression; for LZ4 255 bytes per stored byte, at most the hint; for Zstandard the
// content sizes the frames declare (the hint for a frame that declares none), at most the hint.
// Reads frame headers only; decodes nothing.
std::uint64_t decompressed_size_bound(ByteSpan stored, CompressionType compression,
                                      std::uint64_t size_hint);

}  // namespace corvelin
