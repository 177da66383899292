#include "corvelin/compression.hpp"

#include <lz4.h>
#include <lz4hc.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>

namespace corvelin {
namespace {

constexpr int kLz4HcLevel = 12;
constexpr std::uint64_t kI32Max = std::numeric_limits<std::int32_t>::max();
// One LZ4 input byte decodes to at most 255 output bytes (a match length extension byte).
constexpr std::uint64_t kLz4MaxExpansion = 255;
constexpr std::uint64_t kLz4UnhintedFactor = 100;
constexpr std::uint64_t kZstdUnhintedFactor = 10;
// The first Zstandard output buffer: at most what the frames declare and never above 1 MiB;
// for a frame that declares nothing, 4 x the stored length, at least 16 KiB.
constexpr std::uint64_t kZstdFirstBufferMax = std::uint64_t{1} << 20;
constexpr std::uint64_t kZstdGuessFactor = 4;
constexpr std::uint64_t kZstdFirstGuess = std::uint64_t{16} << 10;
constexpr std::uint64_t kZstdMinGrowth = std::uint64_t{4} << 10;
// Room past the output of a failed streaming decode that a one-shot decode needs to fail at the
// same block for the same reason: two blocks of the largest size.
constexpr std::uint64_t kZstdBlockRoom = 2 * ZSTD_BLOCKSIZE_MAX;
// A thread's decompression context that grew past this (its window buffers for a frame that
// did not fit the output) is freed after the call instead of kept.
constexpr std::size_t kZstdDCtxKeepLimit = std::size_t{4} << 20;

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

// The failure of an allocation that the stored bytes or the hint asked for.
std::unexpected<Error> out_of_memory(std::string_view what, std::string_view inner) {
  std::string text(what);
  text += inner;
  return std::unexpected(Error::out_of_memory(ErrorKind::Compression, std::move(text)));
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
constexpr std::string_view kLz4NoMemory = "Allocation failed";
const std::string_view kZstdNoMemory = ZSTD_getErrorString(ZSTD_error_memory_allocation);

// The calling thread's LZ4 HC state (about 256 KiB), made on its first LZ4 compression and
// kept for the thread's life, as the Zstandard context is; null when it cannot be had (tried
// again next time). The library would allocate one per call itself and report a failed
// allocation as an empty output.
void* thread_lz4_state() {
  struct Free {
    void operator()(void* p) const { std::free(p); }
  };
  thread_local std::unique_ptr<void, Free> state;
  if (!state) state.reset(std::malloc(static_cast<std::size_t>(LZ4_sizeofStateHC())));
  return state.get();
}

Result<Bytes> lz4_compress(ByteSpan src) {
  if (src.size() > kLz4MaxInputSize) {
    return failure(kLz4CompressFailed, "Compression input too long.");
  }
  void* state = thread_lz4_state();
  if (state == nullptr) return out_of_memory(kLz4CompressFailed, kLz4NoMemory);
  const int src_len = static_cast<int>(src.size());
  const int bound = LZ4_compressBound(src_len);
  Bytes out = output_buffer(static_cast<std::uint64_t>(bound));
  // The state is initialised in full by each call, so a record compresses exactly as with a
  // fresh one.
  const int written = LZ4_compress_HC_extStateHC(
      state, source_ptr(src), reinterpret_cast<char*>(out.data()), src_len, bound, kLz4HcLevel);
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

// What lz4_decompress(src, out.size()) decodes, in `out`: its length, or none when that call
// fails (or `out` is empty). The same checks and the same output limit, so the same block.
std::optional<std::size_t> lz4_decode_into(ByteSpan src, std::span<std::uint8_t> out) {
  // kLz4MaxInputSize is below i32::MAX, so a capacity within it passes the hint's check too.
  if (out.empty() || out.size() > kLz4MaxInputSize || src.size() > kI32Max) return std::nullopt;
  const int produced = LZ4_decompress_safe(source_ptr(src), reinterpret_cast<char*>(out.data()),
                                           static_cast<int>(src.size()),
                                           static_cast<int>(lz4_output_limit(src, out.size())));
  if (produced < 0) return std::nullopt;
  return static_cast<std::size_t>(produced);
}

// One context per thread, reset to its defaults before every record, so each record is
// compressed exactly as by a fresh context without paying for its allocation each time.
ZSTD_CCtx* thread_cctx() {
  thread_local std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx(ZSTD_createCCtx());
  if (cctx) ZSTD_CCtx_reset(cctx.get(), ZSTD_reset_session_and_parameters);
  return cctx.get();
}

std::unique_ptr<ZSTD_DCtx, DCtxFree>& thread_dctx_slot() {
  thread_local std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx;
  return dctx;
}

ZSTD_DCtx* thread_dctx() {
  auto& dctx = thread_dctx_slot();
  if (!dctx) dctx.reset(ZSTD_createDCtx());
  if (dctx) ZSTD_DCtx_reset(dctx.get(), ZSTD_reset_session_and_parameters);
  return dctx.get();
}

// Frees the thread's context when a frame made it hold large buffers, so a damaged record
// does not keep them alive for the thread's life.
void trim_thread_dctx() {
  auto& dctx = thread_dctx_slot();
  if (dctx && ZSTD_sizeof_DCtx(dctx.get()) > kZstdDCtxKeepLimit) dctx.reset();
}

Result<Bytes> zstd_compress(ByteSpan src, std::int32_t level) {
  ZSTD_CCtx* cctx = thread_cctx();
  if (!cctx) return out_of_memory(kZstdCompressFailed, kZstdNoMemory);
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

// What a walk over the frames of a Zstandard record finds before decoding.
struct ZstdFrames {
  // The content sizes the frames declare, summed up to the first frame that is not whole or
  // whose header is broken (decoding fails there); nothing when a frame declares no size.
  // Every output the record decodes to is at most this (a frame's output that differs from
  // its declared size is refused), so it bounds the output with the capacity.
  std::optional<std::uint64_t> declared;
  // Every frame is a current or skippable one. Frames of the legacy formats are left to the
  // one-shot decoder, whose verdict on them streaming does not always share.
  bool streamable = true;

  // The first output buffer: what the frames declare (exact for every frame this system
  // writes), or a guess from the stored length when one does not declare, and never more than
  // kZstdFirstBufferMax, since a declared size is as untrusted as the hint.
  std::uint64_t first_buffer(std::uint64_t stored_len, std::uint64_t capacity) const {
    const std::uint64_t guess =
        std::max(saturating_mul(stored_len, kZstdGuessFactor), kZstdFirstGuess);
    return std::min({capacity, declared.value_or(guess), kZstdFirstBufferMax});
  }
};

// Whether the whole frame `frame` (a current one) holds a compressed block of no bytes. The
// streaming decoder skips such a block as empty while the one-shot decoder refuses it as
// corrupt, so a record holding one is left to the one-shot verdict.
bool has_empty_compressed_block(ByteSpan frame) {
  if (frame.size() < 5) return false;
  // The frame header: magic, descriptor, window byte (unless single-segment), dictionary id
  // and content size, whose lengths the descriptor gives.
  const std::uint8_t descriptor = frame[4];
  const bool single_segment = ((descriptor >> 5) & 1) != 0;
  constexpr std::size_t kDictIdBytes[4] = {0, 1, 2, 4};
  constexpr std::size_t kContentSizeBytes[4] = {0, 2, 4, 8};
  const std::size_t content_size_bytes =
      (descriptor >> 6) == 0 && single_segment ? 1 : kContentSizeBytes[descriptor >> 6];
  const std::size_t header =
      5 + (single_segment ? 0 : 1) + kDictIdBytes[descriptor & 3] + content_size_bytes;
  if (header > frame.size()) return false;
  for (std::size_t at = header; frame.size() - at >= 3;) {
    // A block header: bit 0 ends the frame, bits 1-2 are the type, the rest the size.
    const std::uint32_t head =
        frame[at] | (std::uint32_t{frame[at + 1]} << 8) | (std::uint32_t{frame[at + 2]} << 16);
    const std::uint32_t type = (head >> 1) & 3;
    const std::size_t size = head >> 3;
    if (type == 2 && size == 0) return true;
    if ((head & 1) != 0) break;
    const std::size_t body = type == 1 ? 1 : size;  // a run-length block stores one byte
    if (frame.size() - at - 3 < body) break;
    at += 3 + body;
  }
  return false;
}

ZstdFrames zstd_frames(ByteSpan src) {
  ZstdFrames frames;
  std::uint64_t total = 0;
  bool unknown = false;  // a frame declares no size, or the sizes overflow
  for (ByteSpan rest = src; !rest.empty();) {
    if (rest.size() >= 4) {
      const auto magic = load_le<std::uint32_t>(rest.data());
      if (magic != ZSTD_MAGICNUMBER &&
          (magic & ZSTD_MAGIC_SKIPPABLE_MASK) != ZSTD_MAGIC_SKIPPABLE_START) {
        frames.streamable = false;
        return frames;
      }
    }
    const unsigned long long declared = ZSTD_getFrameContentSize(rest.data(), rest.size());
    if (declared == ZSTD_CONTENTSIZE_ERROR) break;
    unknown = unknown || declared == ZSTD_CONTENTSIZE_UNKNOWN ||
              __builtin_add_overflow(total, declared, &total);
    const std::size_t frame_len = ZSTD_findFrameCompressedSize(rest.data(), rest.size());
    if (ZSTD_isError(frame_len) || frame_len == 0) break;
    if (rest.size() >= 4 && load_le<std::uint32_t>(rest.data()) == ZSTD_MAGICNUMBER &&
        has_empty_compressed_block(rest.first(frame_len))) {
      frames.streamable = false;
    }
    rest = rest.subspan(frame_len);
  }
  if (!unknown) frames.declared = total;
  return frames;
}

// Zstandard output grows as it arrives: a damaged frame or index entry costs memory in
// proportion to what the frame really produces, never what the hint or the frame header claim.
struct ZstdStreamed {
  Bytes out;
  std::uint64_t buffer_size = 0;  // the size the output buffer had grown to
  bool complete = false;          // every frame ended and every input byte was used
};

// Decodes `src` in streaming mode into a buffer that doubles whenever it fills, up to
// `capacity`. Stops at the first failure, at the end of the input inside a frame, or when the
// output would pass `capacity`; `out` then holds what the blocks before that point produced.
ZstdStreamed zstd_stream(ZSTD_DCtx* dctx, ByteSpan src, std::uint64_t capacity,
                         std::uint64_t first_buffer) {
  ZstdStreamed r;
  r.out.resize(static_cast<std::size_t>(first_buffer));
  ZSTD_inBuffer in{source_ptr(src), src.size(), 0};
  ZSTD_outBuffer out{r.out.data(), r.out.size(), 0};
  std::size_t frame_in = 0;   // where the frame being decoded starts in the input
  std::size_t frame_out = 0;  // and in the output
  for (;;) {
    const std::size_t before_in = in.pos;
    const std::size_t before_out = out.pos;
    const std::size_t ret = ZSTD_decompressStream(dctx, &out, &in);
    if (ZSTD_isError(ret)) break;
    if (ret == 0) {
      // A frame ended. The streaming decoder lets a frame whose last block is empty end short
      // of the size it declares; the one-shot decoder refuses that, and so does this one.
      const unsigned long long declared =
          ZSTD_getFrameContentSize(src.data() + frame_in, in.pos - frame_in);
      if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR &&
          declared != out.pos - frame_out) {
        break;
      }
      frame_in = in.pos;
      frame_out = out.pos;
    }
    if (ret == 0 && in.pos == in.size) {
      r.complete = true;
      break;
    }
    if (out.pos == out.size) {
      if (out.size >= capacity) break;  // more output than the capacity allows
      const std::uint64_t grown =
          std::min(capacity, std::max<std::uint64_t>(2 * out.size, kZstdMinGrowth));
      r.out.resize(static_cast<std::size_t>(grown));
      out.dst = r.out.data();
      out.size = r.out.size();
    } else if (in.pos == in.size || (in.pos == before_in && out.pos == before_out)) {
      break;  // the input ends inside a frame, or the decoder is stuck
    }
  }
  r.buffer_size = r.out.size();
  r.out.resize(out.pos);
  return r;
}

// The verdict of a one-shot decode, which decides what this codec accepts, for input that
// streaming did not decode whole. Streaming stopped inside a buffer of `buffer_size` bytes; a
// one-shot decode with room for that and two more blocks fails at the same block for the same
// reason (the block decoder looks at the room left only up to one block's size), and with the
// whole capacity when the output would pass it. The room is never more: a damaged block that
// asks for more room than it has fails for lack of room, and so do frames that the streaming
// decoder refuses although the one-shot decoder would take them (blocks above the format's
// block size, windows above the library's streaming limit of 128 MiB, legacy formats), which
// this system never writes, when they decode to more than that room.
Result<Bytes> zstd_one_shot_verdict(ZSTD_DCtx* dctx, ByteSpan src, std::uint64_t capacity,
                                    std::uint64_t buffer_size) {
  const std::uint64_t size = std::min(capacity, buffer_size + kZstdBlockRoom);
  ZSTD_DCtx_reset(dctx, ZSTD_reset_session_and_parameters);
  // Not zero-filled: most inputs that come here fail, and only a success is copied out.
  const std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[std::max<std::uint64_t>(size, 1)]);
  const std::size_t n = ZSTD_decompressDCtx(dctx, out.get(), static_cast<std::size_t>(size),
                                            source_ptr(src), src.size());
  if (ZSTD_isError(n)) return failure(kZstdDecompressFailed, ZSTD_getErrorName(n));
  return Bytes(out.get(), out.get() + n);
}

// The content size `src` declares when it is one whole frame that declares one, of at most
// what the first buffer of zstd_decode_bounded could be (the capacity, and kZstdFirstBufferMax);
// none otherwise.
std::optional<std::size_t> zstd_declared_whole(ByteSpan src, std::uint64_t capacity) {
  if (src.size() < 4 || load_le<std::uint32_t>(src.data()) != ZSTD_MAGICNUMBER) return {};
  const unsigned long long declared = ZSTD_getFrameContentSize(src.data(), src.size());
  if (declared == ZSTD_CONTENTSIZE_UNKNOWN || declared == ZSTD_CONTENTSIZE_ERROR || declared == 0 ||
      declared > std::min(capacity, kZstdFirstBufferMax) ||
      ZSTD_findFrameCompressedSize(src.data(), src.size()) != src.size()) {
    return {};
  }
  return static_cast<std::size_t>(declared);
}

// Whether a one-shot decode of `src` into exactly `out` (the size zstd_declared_whole gave)
// fills it.
bool zstd_decode_exact(ZSTD_DCtx* dctx, ByteSpan src, std::span<std::uint8_t> out) {
  const std::size_t n = ZSTD_decompressDCtx(dctx, out.data(), out.size(), src.data(), src.size());
  return !ZSTD_isError(n) && n == out.size();
}

// The output of `src` when it is one whole frame that declares its content size, that size is
// at most what the first buffer of zstd_decode_bounded could be (the capacity, and
// kZstdFirstBufferMax), and a one-shot decode into exactly that many bytes gives them all;
// nothing otherwise. Such a frame decodes to the same bytes on the bounded path: its first
// buffer is the declared size, so streaming either ends the frame with the output that decoding
// gives or stops inside it, and then the one-shot verdict has at least that room. Other records
// (several frames, skippable or legacy ones, a size the frame does not have) take the bounded
// path, which alone decides what fails and with which message.
std::optional<Bytes> zstd_decode_declared(ZSTD_DCtx* dctx, ByteSpan src, std::uint64_t capacity) {
  const std::optional<std::size_t> declared = zstd_declared_whole(src, capacity);
  if (!declared) return {};
  Bytes out(*declared);
  if (!zstd_decode_exact(dctx, src, out)) return {};
  return out;
}

// Streams, and leaves what streaming does not decode whole to the one-shot verdict.
Result<Bytes> zstd_decode_bounded(ZSTD_DCtx* dctx, ByteSpan src, std::uint64_t capacity) {
  const ZstdFrames frames = zstd_frames(src);
  const std::uint64_t first_buffer = frames.first_buffer(src.size(), capacity);
  if (!frames.streamable) return zstd_one_shot_verdict(dctx, src, capacity, first_buffer);
  ZstdStreamed streamed = zstd_stream(dctx, src, capacity, first_buffer);
  if (streamed.complete) return std::move(streamed.out);
  streamed.out = Bytes();  // released before the verdict's buffer is made
  return zstd_one_shot_verdict(dctx, src, capacity, streamed.buffer_size);
}

// `declared_first` tries zstd_decode_declared before the bounded path.
Result<Bytes> zstd_decompress(ByteSpan src, std::optional<std::uint64_t> size_hint,
                              bool declared_first) {
  const std::uint64_t capacity =
      size_hint ? *size_hint
                : std::min(saturating_mul(src.size(), kZstdUnhintedFactor), kMaxUnhintedCapacity);
  ZSTD_DCtx* dctx = thread_dctx();
  if (!dctx) return out_of_memory(kZstdDecompressFailed, kZstdNoMemory);
  if (declared_first) {
    if (std::optional<Bytes> whole = zstd_decode_declared(dctx, src, capacity)) {
      trim_thread_dctx();
      return *std::move(whole);
    }
    ZSTD_DCtx_reset(dctx, ZSTD_reset_session_and_parameters);
  }
  Result<Bytes> result = zstd_decode_bounded(dctx, src, capacity);
  trim_thread_dctx();
  return result;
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

Result<Bytes> compress(ByteSpan record, CompressionType compression) try {
  switch (compression.kind) {
    case CompressionType::Kind::None:
      return Bytes(record.begin(), record.end());
    case CompressionType::Kind::Lz4:
      return lz4_compress(record);
    case CompressionType::Kind::Zstd:
      return zstd_compress(record, compression.level);
  }
  return failure("Unknown compression tag ", std::to_string(compression.tag()));
} catch (const std::bad_alloc&) {
  if (compression.kind == CompressionType::Kind::Zstd) {
    return out_of_memory(kZstdCompressFailed, kZstdNoMemory);
  }
  return out_of_memory(kLz4CompressFailed, kLz4NoMemory);
}

// Every buffer here is sized by the stored bytes or the hint, which come from a file: a size
// that cannot be had is an Error, never an exception.
Result<Bytes> decompress(ByteSpan stored, CompressionType compression,
                         std::optional<std::uint64_t> size_hint) try {
  switch (compression.kind) {
    case CompressionType::Kind::None:
      return Bytes(stored.begin(), stored.end());
    case CompressionType::Kind::Lz4:
      return lz4_decompress(stored, size_hint);
    case CompressionType::Kind::Zstd:
      return zstd_decompress(stored, size_hint, true);
  }
  return failure("Unknown compression tag ", std::to_string(compression.tag()));
} catch (const std::bad_alloc&) {
  if (compression.kind == CompressionType::Kind::Zstd) {
    return out_of_memory(kZstdDecompressFailed, kZstdNoMemory);
  }
  return out_of_memory(kLz4DecompressFailed, kLz4NoMemory);
}

Result<std::size_t> decompress_into(ByteSpan stored, CompressionType compression,
                                    std::span<std::uint8_t> out) {
  if (compression.kind == CompressionType::Kind::Lz4) {
    if (const std::optional<std::size_t> n = lz4_decode_into(stored, out)) return *n;
  } else if (compression.kind == CompressionType::Kind::Zstd) {
    // decompress's own shortcut (zstd_decompress), decoding into `out`.
    if (const std::optional<std::size_t> declared = zstd_declared_whole(stored, out.size())) {
      ZSTD_DCtx* dctx = thread_dctx();
      if (dctx && zstd_decode_exact(dctx, stored, out.first(*declared))) {
        trim_thread_dctx();
        return *declared;
      }
    }
  }
  // Every other record, and every failure, as decompress gives it.
  CORVELIN_ASSIGN_OR_RETURN(const Bytes record, decompress(stored, compression, out.size()));
  if (record.size() > out.size()) {  // never for a compressed record: keeps the copy in `out`
    return failure("Record of " + std::to_string(record.size()) + " bytes",
                   " does not fit " + std::to_string(out.size()));
  }
  if (!record.empty()) std::memcpy(out.data(), record.data(), record.size());
  return record.size();
}

namespace detail {

// decompress() of a Zstandard record by the bounded path alone, for tests and the fuzz target
// to hold the declared-size shortcut to the same outcomes.
Result<Bytes> zstd_decompress_bounded(ByteSpan stored, std::optional<std::uint64_t> size_hint) try {
  return zstd_decompress(stored, size_hint, false);
} catch (const std::bad_alloc&) {
  return out_of_memory(kZstdDecompressFailed, kZstdNoMemory);
}

}  // namespace detail

std::uint64_t decompressed_size_bound(ByteSpan stored, CompressionType compression,
                                      std::uint64_t size_hint) {
  switch (compression.kind) {
    case CompressionType::Kind::None:
      return stored.size();
    case CompressionType::Kind::Lz4:
      return lz4_output_limit(stored, size_hint);
    case CompressionType::Kind::Zstd:
      return std::min(size_hint, zstd_frames(stored).declared.value_or(size_hint));
  }
  return size_hint;
}

}  // namespace corvelin
