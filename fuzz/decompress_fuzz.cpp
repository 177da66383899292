// Record decompression with any hint. The input is a selector byte (codec, and how the hint is
// given), a u64 hint and the stored bytes. Every outcome is a record or an Error; when the
// output capacity is small enough to allocate, the outcome is the one the codec's one-shot
// decoder gives into a buffer of the whole capacity (bytes, or the same error text); a record
// is never longer than decompressed_size_bound says; the shortcut for a frame that declares its
// size changes no outcome; decompress_into a buffer of the hint's size gives the same outcome;
// and the stored bytes, compressed, decompress back to themselves.
#include <lz4.h>
#include <zstd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvelin/compression.hpp"
#include "fuzz_support.hpp"

using namespace corvelin;

namespace corvelin::detail {
// decompress() of a Zstandard record without the shortcut for a whole frame that declares its
// size (defined in compression.cpp).
Result<Bytes> zstd_decompress_bounded(ByteSpan stored, std::optional<std::uint64_t> size_hint);
}  // namespace corvelin::detail

namespace {

// Capacities up to this are checked against the one-shot decoders.
constexpr std::uint64_t kReferenceCapacity = std::uint64_t{1} << 20;

std::string outcome(const Result<Bytes>& r) {
  return r ? "ok:" + std::string(r->begin(), r->end()) : r.error().to_string();
}

// What a one-shot decode into `capacity` bytes gives, in outcome() form.
std::string zstd_reference(ByteSpan src, std::uint64_t capacity) {
  const std::unique_ptr<char[]> out(new char[capacity + 1]);
  const std::size_t n = ZSTD_decompress(out.get(), capacity, src.data(), src.size());
  if (ZSTD_isError(n)) {
    return "Compression error: Zstd decompression failed: " + std::string(ZSTD_getErrorName(n));
  }
  return "ok:" + std::string(out.get(), n);
}

std::string lz4_reference(ByteSpan src, std::uint64_t capacity) {
  static const char kNothing = 0;
  const std::unique_ptr<char[]> out(new char[capacity + 1]);
  const int n =
      LZ4_decompress_safe(src.empty() ? &kNothing : reinterpret_cast<const char*>(src.data()),
                          out.get(), static_cast<int>(src.size()), static_cast<int>(capacity));
  if (n < 0) {
    return "Compression error: LZ4 decompression failed: Decompression failed. Input invalid or "
           "too long?";
  }
  return "ok:" + std::string(out.get(), static_cast<std::size_t>(n));
}

// Whether a streaming decoder refuses `src` although the one-shot decoder may take it: a frame
// of a legacy format, or one that breaks the streaming decoder's limits (block size, window).
bool streaming_refuses(ByteSpan src) {
  if (src.size() >= 4 && (src[0] != 0x28 || src[1] != 0xB5 || src[2] != 0x2F || src[3] != 0xFD)) {
    return true;
  }
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  std::vector<char> out(std::size_t{1} << 16);
  ZSTD_inBuffer in{src.data(), src.size(), 0};
  bool refused = false;
  for (;;) {
    ZSTD_outBuffer o{out.data(), out.size(), 0};
    const std::size_t before = in.pos;
    const std::size_t ret = ZSTD_decompressStream(dctx, &o, &in);
    if (ZSTD_isError(ret)) {
      refused = true;
      break;
    }
    if (in.pos == before && o.pos == 0) break;
  }
  ZSTD_freeDCtx(dctx);
  return refused;
}

// A Zstandard outcome is the one-shot decoder's with the whole capacity, with two exceptions
// that may fail for lack of room instead: a damaged frame whose blocks ask for more room than
// they produce, and a frame that the streaming decoder refuses (never written here).
void check_zstd_outcome(ByteSpan stored, std::uint64_t capacity, const std::string& ours) {
  const std::string reference = zstd_reference(stored, capacity);
  if (ours == reference) return;
  const std::string no_room =
      "Compression error: Zstd decompression failed: Destination "
      "buffer is too small";
  fuzz::check(ours == no_room, "Zstandard decodes as a one-shot decode into the whole capacity");
  fuzz::check(!reference.starts_with("ok:") || streaming_refuses(stored),
              "a frame that decodes whole into the capacity decodes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::InputReader in(data, size);
  const std::uint8_t selector = in.u8();
  const std::uint64_t raw_hint = in.u64();
  const ByteSpan stored = in.rest();
  const CompressionType codecs[] = {CompressionType::none(), CompressionType::lz4(),
                                    CompressionType::zstd(3)};
  const CompressionType codec = codecs[selector % 3];
  // The hint: absent, any u64, a u32 as an index entry holds, or a small one.
  std::optional<std::uint64_t> hint;
  switch ((selector / 3) % 4) {
    case 0:
      break;
    case 1:
      hint = raw_hint;
      break;
    case 2:
      hint = raw_hint & 0xFFFFFFFFu;
      break;
    default:
      hint = raw_hint % (stored.size() * 300 + 64);
  }

  const Result<Bytes> result = decompress(stored, codec, hint);
  if (result && hint) {
    fuzz::check(result->size() <= decompressed_size_bound(stored, codec, *hint),
                "a record decodes to no more than its size bound");
  }
  if (codec.kind == CompressionType::Kind::Zstd) {
    fuzz::check(outcome(result) == outcome(detail::zstd_decompress_bounded(stored, hint)),
                "a frame that declares its size decodes as on the bounded path");
    const std::uint64_t capacity =
        hint.value_or(std::min<std::uint64_t>(stored.size() * 10, kMaxUnhintedCapacity));
    if (capacity <= kReferenceCapacity) check_zstd_outcome(stored, capacity, outcome(result));
  } else if (codec.kind == CompressionType::Kind::Lz4 && hint && *hint <= kReferenceCapacity) {
    fuzz::check(outcome(result) == lz4_reference(stored, *hint),
                "LZ4 decodes as a decode into the whole hint");
  } else if (codec.kind == CompressionType::Kind::None) {
    fuzz::check(result && std::equal(result->begin(), result->end(), stored.begin(), stored.end()),
                "no compression returns the stored bytes");
  }

  if (codec.is_compressed() && hint && *hint <= kReferenceCapacity) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(*hint));
    const Result<std::size_t> n = decompress_into(stored, codec, out);
    const std::string into =
        !n ? n.error().to_string()
        : *n > out.size()
            ? std::string("past the buffer")
            : "ok:" + std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*n));
    fuzz::check(into == outcome(result), "decompress_into decodes as decompress");
  }

  // The stored bytes as a record: they round-trip under this codec, also under a huge hint.
  const Result<Bytes> packed = compress(stored, codec);
  fuzz::check(packed.has_value(), "a record compresses");
  for (const std::uint64_t h : {std::uint64_t{stored.size()}, std::uint64_t{1} << 40}) {
    if (codec.kind == CompressionType::Kind::Lz4 && h > 0x7FFFFFFF) continue;
    const Result<Bytes> back = decompress(*packed, codec, h);
    fuzz::check(back && std::equal(back->begin(), back->end(), stored.begin(), stored.end()),
                "a compressed record decompresses to itself");
  }
  return 0;
}
