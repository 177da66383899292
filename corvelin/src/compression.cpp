#include "corvelin/compression.hpp"

#include <lz4.h>
#include <lz4hc.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <memory>
#include <string>

namespace corvelin {
namespace {

constexpr int kLz4HcLevel = 12;
constexpr std::uint64_t kI32Max = std::numeric_limits<std::int32_t>::max();
// One LZ4 input byte decodes to at most 255 output bytes (a match length extension byte).
constexpr std::uint64_t kLz4MaxExpansion = 255;
constexpr std::uint64_t kLz4UnhintedFactor = 100;
constexpr std::uint64_t kZstdUnhintedFactor = 10;

static_assert(sizeof(std::size_t) == sizeof(std::uint64_t), "a 64-bit target is required");

constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<std::uint64_t>::max()
                                                : product;
}

// The codecs get a valid pointer even for an empty input.
const char* source_ptr(ByteSpan src) {
  static const char kNothing = 0;
  return src.empty() ? &kNothing : reinterpret_cast<const char*>(src.data());
}

// An output buffer of at least one byte, so its data pointer is never null; the codec is
// told the real capacity.
Bytes output_buffer(std::uint64_t capacity) {
  return Bytes(static_cast<std::size_t>(std::max<std::uint64_t>(capacity, 1)));
}

std::unexpected<Error> failure(std::string_view what, std::string_view inner) {
  std::string text(what);
  text += inner;
  return std::unexpected(Error::compression(std::move(text)));
}

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

constexpr std::string_view kLz4CompressFailed = "LZ4 compression failed: ";
constexpr std::string_view kLz4DecompressFailed = "LZ4 decompression failed: ";
constexpr std::string_view kZstdCompressFailed = "Zstd compression failed: ";
constexpr std::string_view kZstdDecompressFailed = "Zstd decompression failed: ";
constexpr std::string_view kLz4DecodeError = "Decompression failed. Input invalid or too long?";

Result<Bytes> lz4_compress(ByteSpan src) {
  if (src.size() > kLz4MaxInputSize) {
    return failure(kLz4CompressFailed, "Compression input too long.");
  }
  const int src_len = static_cast<int>(src.size());
  const int bound = LZ4_compressBound(src_len);
  Bytes out = output_buffer(static_cast<std::uint64_t>(bound));
  const int written = LZ4_compress_HC(source_ptr(src), reinterpret_cast<char*>(out.data()), src_len,
                                      bound, kLz4HcLevel);
  if (written <= 0) return failure(kLz4CompressFailed, "Compression failed");
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// The most bytes one LZ4 block of `src` can decode to within `capacity`.
std::uint64_t lz4_output_limit(ByteSpan src, std::uint64_t capacity) {
  return std::min(capacity, saturating_mul(src.size(), kLz4MaxExpansion));
}

Result<Bytes> lz4_decompress(ByteSpan src, std::optional<std::uint64_t> size_hint) {
  std::uint64_t capacity = 0;
  if (size_hint) {
    if (*size_hint > kI32Max) {
      return failure("LZ4 decompressed-size hint " + std::to_string(*size_hint),
                     " exceeds i32::MAX");
    }
    capacity = *size_hint;
  } else {
    capacity = std::min(saturating_mul(src.size(), kLz4UnhintedFactor), kMaxUnhintedCapacity);
  }
  if (capacity > kLz4MaxInputSize) {
    return failure(kLz4DecompressFailed, "Given size parameter is too big");
  }
  if (src.size() > kI32Max) return failure(kLz4DecompressFailed, kLz4DecodeError);
  // No block can fill more than this, so a hint from a damaged index never allocates more.
  const std::uint64_t limit = lz4_output_limit(src, capacity);
  Bytes out = output_buffer(limit);
  const int produced = LZ4_decompress_safe(source_ptr(src), reinterpret_cast<char*>(out.data()),
                                           static_cast<int>(src.size()), static_cast<int>(limit));
  if (produced < 0) return failure(kLz4DecompressFailed, kLz4DecodeError);
  out.resize(static_cast<std::size_t>(produced));
  return out;
}

// One context per thread, reset to its defaults before every record, so each record is
// compressed exactly as by a fresh context without paying for its allocation each time.
ZSTD_CCtx* thread_cctx() {
  thread_local std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx(ZSTD_createCCtx());
  if (cctx) ZSTD_CCtx_reset(cctx.get(), ZSTD_reset_session_and_parameters);
  return cctx.get();
}

ZSTD_DCtx* thread_dctx() {
  thread_local std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(ZSTD_createDCtx());
  if (dctx) ZSTD_DCtx_reset(dctx.get(), ZSTD_reset_session_and_parameters);
  return dctx.get();
}

Result<Bytes> zstd_compress(ByteSpan src, std::int32_t level) {
  ZSTD_CCtx* cctx = thread_cctx();
  if (!cctx) return failure(kZstdCompressFailed, ZSTD_getErrorString(ZSTD_error_memory_allocation));
  const std::size_t set = ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
  if (ZSTD_isError(set)) return failure(kZstdCompressFailed, ZSTD_getErrorName(set));
  const std::size_t bound = ZSTD_compressBound(src.size());
  if (ZSTD_isError(bound)) return failure(kZstdCompressFailed, ZSTD_getErrorName(bound));
  Bytes out = output_buffer(bound);
  const std::size_t written = ZSTD_compress2(cctx, out.data(), bound, source_ptr(src), src.size());
  if (ZSTD_isError(written)) return failure(kZstdCompressFailed, ZSTD_getErrorName(written));
  out.resize(written);
  return out;
}

// The buffer a Zstandard record needs under `capacity`. Every frame this system writes
// declares its content size (ZSTD_getFrameContentSize), and a buffer larger than the sizes
// the frames declare is never needed, so a hint from a damaged index allocates no more than
// that. A frame without a declared size keeps the full capacity. The walk stops at the first
// frame that is not whole: decoding fails there, after the frames before it.
std::uint64_t zstd_buffer_size(ByteSpan src, std::uint64_t capacity) {
  std::uint64_t declared_total = 0;
  while (!src.empty()) {
    const unsigned long long declared = ZSTD_getFrameContentSize(src.data(), src.size());
    if (declared == ZSTD_CONTENTSIZE_UNKNOWN) return capacity;
    if (declared == ZSTD_CONTENTSIZE_ERROR) break;
    if (__builtin_add_overflow(declared_total, declared, &declared_total)) return capacity;
    const std::size_t frame_len = ZSTD_findFrameCompressedSize(src.data(), src.size());
    if (ZSTD_isError(frame_len) || frame_len == 0) break;
    src = src.subspan(frame_len);
  }
  return std::min(capacity, declared_total);
}

Result<Bytes> zstd_decompress(ByteSpan src, std::optional<std::uint64_t> size_hint) {
  const std::uint64_t capacity =
      size_hint ? *size_hint
                : std::min(saturating_mul(src.size(), kZstdUnhintedFactor), kMaxUnhintedCapacity);
  const std::uint64_t buffer_size = zstd_buffer_size(src, capacity);
  ZSTD_DCtx* dctx = thread_dctx();
  if (!dctx) {
    return failure(kZstdDecompressFailed, ZSTD_getErrorString(ZSTD_error_memory_allocation));
  }
  Bytes out = output_buffer(buffer_size);
  const std::size_t produced =
      ZSTD_decompressDCtx(dctx, out.data(), buffer_size, source_ptr(src), src.size());
  if (ZSTD_isError(produced)) return failure(kZstdDecompressFailed, ZSTD_getErrorName(produced));
  out.resize(produced);
  return out;
}

}  // namespace

std::string_view CompressionType::name() const {
  switch (kind) {
    case Kind::None:
      return "none";
    case Kind::Lz4:
      return "lz4";
    case Kind::Zstd:
      return "zstd";
  }
  return "unknown";
}

Result<Bytes> compress(ByteSpan record, CompressionType compression) {
  switch (compression.kind) {
    case CompressionType::Kind::None:
      return Bytes(record.begin(), record.end());
    case CompressionType::Kind::Lz4:
      return lz4_compress(record);
    case CompressionType::Kind::Zstd:
      return zstd_compress(record, compression.level);
  }
  return failure("Unknown compression tag ", std::to_string(compression.tag()));
}

Result<Bytes> decompress(ByteSpan stored, CompressionType compression,
                         std::optional<std::uint64_t> size_hint) {
  switch (compression.kind) {
    case CompressionType::Kind::None:
      return Bytes(stored.begin(), stored.end());
    case CompressionType::Kind::Lz4:
      return lz4_decompress(stored, size_hint);
    case CompressionType::Kind::Zstd:
      return zstd_decompress(stored, size_hint);
  }
  return failure("Unknown compression tag ", std::to_string(compression.tag()));
}

std::uint64_t decompressed_size_bound(ByteSpan stored, CompressionType compression,
                                      std::uint64_t size_hint) {
  switch (compression.kind) {
    case CompressionType::Kind::None:
      return stored.size();
    case CompressionType::Kind::Lz4:
      return lz4_output_limit(stored, size_hint);
    case CompressionType::Kind::Zstd:
      return zstd_buffer_size(stored, size_hint);
  }
  return size_hint;
}

}  // namespace corvelin
