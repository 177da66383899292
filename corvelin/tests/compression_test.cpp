#include "corvelin/compression.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

// The largest single allocation made while a probe is armed, so tests can show that a huge
// size hint is never allocated.
namespace {
std::atomic<bool> g_probe_armed{false};
std::atomic<std::size_t> g_largest_allocation{0};
// While non-zero, a larger allocation fails as if memory had run out.
std::atomic<std::size_t> g_allocation_limit{0};
}  // namespace

void* operator new(std::size_t size) {
  const std::size_t limit = g_allocation_limit.load(std::memory_order_relaxed);
  if (limit != 0 && size > limit) throw std::bad_alloc();
  if (g_probe_armed.load(std::memory_order_relaxed)) {
    std::size_t seen = g_largest_allocation.load(std::memory_order_relaxed);
    while (size > seen && !g_largest_allocation.compare_exchange_weak(seen, size)) {
    }
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// The replacements pair malloc with free; GCC cannot see that through inlined allocators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace corvelin {
namespace detail {
// decompress() of a Zstandard record without the shortcut for a whole frame that declares its
// size (defined in compression.cpp).
Result<Bytes> zstd_decompress_bounded(ByteSpan stored, std::optional<std::uint64_t> size_hint);
}  // namespace detail

namespace {

class AllocationProbe {
 public:
  AllocationProbe() {
    g_largest_allocation = 0;
    g_probe_armed = true;
  }
  ~AllocationProbe() { g_probe_armed = false; }
  std::size_t largest() const { return g_largest_allocation; }
};

// Allocations above `bytes` fail while it lives.
class AllocationLimit {
 public:
  explicit AllocationLimit(std::size_t bytes) { g_allocation_limit = bytes; }
  ~AllocationLimit() { g_allocation_limit = 0; }
};

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// A frame without a declared size that decodes to "A".
const Bytes kFrameOfA = {0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x00, 0x09, 0x00, 0x00, 0x41};
// A frame header that names a dictionary and ends before its first block.
const Bytes kCutFrameWithDictionary = {0x28, 0xB5, 0x2F, 0xFD, 0x12, 0x02, 0x06, 0xCD};
// A frame of a legacy format, which streaming decoders accept and one-shot ones refuse.
const Bytes kLegacyFrame = {0x27, 0xB5, 0x2F, 0xFD, 0x50, 0x20, 0xC9, 0x42, 0x08, 0x00, 0x00};
// A frame that declares 210 bytes and ends with an empty block, which streaming decoders let
// end short.
const Bytes kFrameEndingShort = {0x28, 0xB5, 0x2F, 0xFD, 0x20, 0xD2, 0x01, 0x00, 0x00};
// A frame that declares 2^40 bytes (8-byte size field) and holds one raw block of "A".
const Bytes kFrameClaimingATebibyte = {0x28, 0xB5, 0x2F, 0xFD, 0xC0, 0x00, 0,    0,    0,
                                       0,    0,    1,    0,    0,    0x09, 0x00, 0x00, 0x41};

// Records of a few shapes: empty, tiny, a small alphabet (compresses a few times), random
// (does not compress).
std::vector<Bytes> sample_records() {
  std::mt19937 rng(7);
  Bytes alphabet(20000);
  for (auto& b : alphabet) b = static_cast<std::uint8_t>('a' + rng() % 4);
  return {Bytes{}, text_bytes("abc"), alphabet, random_bytes(70000, 1)};
}

std::string message_of(const Result<Bytes>& r) {
  return r ? std::string("<ok>") : r.error().to_string();
}

TEST(CompressionTest, RoundTripsEveryCodecWithAndWithoutHint) {
  const CompressionType codecs[] = {CompressionType::none(7), CompressionType::lz4(),
                                    CompressionType::zstd(3), CompressionType::zstd(-5),
                                    CompressionType::zstd(19),
                                    // Levels outside the library's range: it decides.
                                    CompressionType::zstd(100), CompressionType::zstd(INT32_MIN)};
  for (const CompressionType codec : codecs) {
    for (const Bytes& record : sample_records()) {
      SCOPED_TRACE(std::string(codec.name()) + " level " + std::to_string(codec.level) +
                   ", record of " + std::to_string(record.size()) + " bytes");
      auto stored = compress(record, codec);
      ASSERT_TRUE(stored) << stored.error().to_string();
      if (!codec.is_compressed()) {
        EXPECT_EQ(*stored, record);
      }
      auto hinted = decompress(*stored, codec, record.size());
      ASSERT_TRUE(hinted) << hinted.error().to_string();
      EXPECT_EQ(*hinted, record);
      auto unhinted = decompress(*stored, codec, std::nullopt);
      ASSERT_TRUE(unhinted) << unhinted.error().to_string();
      EXPECT_EQ(*unhinted, record);
    }
  }
}

TEST(CompressionTest, StoredFormsAreSelfContained) {
  // A short input is one raw LZ4 block: a token with the literal count, then the literals;
  // no size prefix, no frame.
  auto lz4 = compress(text_bytes("abc"), CompressionType::lz4(5));
  ASSERT_TRUE(lz4);
  EXPECT_EQ(*lz4, (Bytes{0x30, 'a', 'b', 'c'}));
  auto empty_lz4 = compress(Bytes{}, CompressionType::lz4());
  ASSERT_TRUE(empty_lz4);
  EXPECT_EQ(*empty_lz4, (Bytes{0x00}));

  // A Zstandard record is one frame that declares its content size.
  const Bytes record = sample_records()[2];
  auto zstd = compress(record, CompressionType::zstd(3));
  ASSERT_TRUE(zstd);
  EXPECT_EQ(ZSTD_getFrameContentSize(zstd->data(), zstd->size()), record.size());
  EXPECT_EQ(ZSTD_findFrameCompressedSize(zstd->data(), zstd->size()), zstd->size());
}

TEST(CompressionTest, HintSmallerThanRecordFailsLargerIsHarmless) {
  const Bytes record = sample_records()[2];
  auto lz4 = compress(record, CompressionType::lz4());
  auto zstd = compress(record, CompressionType::zstd(3));
  ASSERT_TRUE(lz4 && zstd);
  EXPECT_EQ(message_of(decompress(*lz4, CompressionType::lz4(), record.size() - 1)),
            "Compression error: LZ4 decompression failed: Decompression failed. Input invalid "
            "or too long?");
  EXPECT_EQ(message_of(decompress(*zstd, CompressionType::zstd(3), record.size() - 1)),
            "Compression error: Zstd decompression failed: Destination buffer is too small");
  EXPECT_EQ(decompress(*lz4, CompressionType::lz4(), record.size() + 1000), record);
  EXPECT_EQ(decompress(*zstd, CompressionType::zstd(3), record.size() + 1000), record);
  // Without a hint the capacities are 100 (LZ4) and 10 (Zstandard) times the stored length.
  const Bytes zeros(1 << 20, 0);
  auto lz4_zeros = compress(zeros, CompressionType::lz4());
  auto zstd_zeros = compress(zeros, CompressionType::zstd(3));
  ASSERT_TRUE(lz4_zeros && zstd_zeros);
  EXPECT_EQ(message_of(decompress(*lz4_zeros, CompressionType::lz4(), std::nullopt)),
            "Compression error: LZ4 decompression failed: Decompression failed. Input invalid "
            "or too long?");
  EXPECT_EQ(message_of(decompress(*zstd_zeros, CompressionType::zstd(3), std::nullopt)),
            "Compression error: Zstd decompression failed: Destination buffer is too small");
}

TEST(CompressionTest, CorruptStoredBytesFailWithTheCodecMessage) {
  const Bytes record = sample_records()[3];
  auto lz4 = compress(record, CompressionType::lz4());
  auto zstd = compress(record, CompressionType::zstd(1));
  ASSERT_TRUE(lz4 && zstd);
  const std::string lz4_failed =
      "Compression error: LZ4 decompression failed: Decompression failed. Input invalid or too "
      "long?";
  Bytes cut_lz4(lz4->begin(), lz4->begin() + lz4->size() / 2);
  EXPECT_EQ(message_of(decompress(cut_lz4, CompressionType::lz4(), record.size())), lz4_failed);
  EXPECT_EQ(message_of(decompress(Bytes{}, CompressionType::lz4(), 10)), lz4_failed);
  // A match offset reaching before the start of the output.
  EXPECT_EQ(
      message_of(decompress(Bytes{0x1F, 'a', 0x10, 0x00, 0x00, 0x00}, CompressionType::lz4(), 100)),
      lz4_failed);

  EXPECT_EQ(message_of(decompress(text_bytes("not a frame"), CompressionType::zstd(1), 100)),
            "Compression error: Zstd decompression failed: Unknown frame descriptor");
  Bytes cut_zstd(zstd->begin(), zstd->end() - 10);
  EXPECT_EQ(message_of(decompress(cut_zstd, CompressionType::zstd(1), record.size())),
            "Compression error: Zstd decompression failed: Src size is incorrect");
}

TEST(CompressionTest, Lz4HintLimits) {
  auto lz4 = compress(text_bytes("abc"), CompressionType::lz4());
  ASSERT_TRUE(lz4);
  EXPECT_EQ(message_of(decompress(*lz4, CompressionType::lz4(), 2147483648ULL)),
            "Compression error: LZ4 decompressed-size hint 2147483648 exceeds i32::MAX");
  EXPECT_EQ(message_of(decompress(*lz4, CompressionType::lz4(), 2147483647ULL)),
            "Compression error: LZ4 decompression failed: Given size parameter is too big");
  EXPECT_EQ(message_of(decompress(*lz4, CompressionType::lz4(), 2113929217ULL)),
            "Compression error: LZ4 decompression failed: Given size parameter is too big");
  // The hint check comes before anything is decoded.
  EXPECT_EQ(message_of(decompress(text_bytes("junk"), CompressionType::lz4(), 1ULL << 40)),
            "Compression error: LZ4 decompressed-size hint 1099511627776 exceeds i32::MAX");
  EXPECT_EQ(decompress(*lz4, CompressionType::lz4(), 2113929216ULL), text_bytes("abc"));
}

TEST(CompressionTest, HugeBogusHintAllocatesOnlyWhatTheRecordNeeds) {
  const Bytes record = sample_records()[2];
  auto lz4 = compress(record, CompressionType::lz4());
  auto zstd = compress(record, CompressionType::zstd(3));
  ASSERT_TRUE(lz4 && zstd);
  {
    // The frame declares its size: exactly that is allocated.
    AllocationProbe probe;
    EXPECT_EQ(decompress(*zstd, CompressionType::zstd(3), 1ULL << 50), record);
    EXPECT_EQ(probe.largest(), record.size());
  }
  {
    // A raw LZ4 block declares nothing, but cannot expand more than 255-fold.
    AllocationProbe probe;
    EXPECT_EQ(decompress(*lz4, CompressionType::lz4(), 2113929216ULL), record);
    EXPECT_LE(probe.largest(), 255 * lz4->size());
  }
  {
    // Garbage under a huge hint fails without allocating the hint either.
    AllocationProbe probe;
    EXPECT_FALSE(decompress(random_bytes(100, 2), CompressionType::zstd(3), 1ULL << 50));
    EXPECT_FALSE(decompress(random_bytes(100, 2), CompressionType::lz4(), 2113929216ULL));
    EXPECT_LT(probe.largest(), std::size_t{1} << 20);
  }
}

TEST(CompressionTest, DecompressedSizeBoundHoldsEveryOutput) {
  for (const Bytes& record : sample_records()) {
    for (const CompressionType codec :
         {CompressionType::none(), CompressionType::lz4(), CompressionType::zstd(3)}) {
      const Bytes stored = *compress(record, codec);
      for (const std::uint64_t hint :
           {std::uint64_t{0}, std::uint64_t{record.size()}, std::uint64_t{1} << 40}) {
        const std::uint64_t bound = decompressed_size_bound(stored, codec, hint);
        const Result<Bytes> out = decompress(stored, codec, hint);
        if (out) {
          EXPECT_LE(out->size(), bound);
        }
        if (codec.is_compressed()) {
          EXPECT_LE(bound, hint);
        }
      }
      // A Zstandard frame declares its size; none and LZ4 bound by the stored length.
      const std::uint64_t huge = std::uint64_t{1} << 40;
      const std::uint64_t want = codec == CompressionType::zstd(3) ? record.size()
                                 : codec == CompressionType::lz4() ? 255 * stored.size()
                                                                   : stored.size();
      EXPECT_EQ(decompressed_size_bound(stored, codec, huge), want);
    }
  }
}

// What a one-shot decode into a buffer of the full hint gives: the bytes, or the library's
// error name.
std::string full_capacity_decode(const Bytes& stored, std::size_t hint) {
  Bytes out(hint + 1);
  const std::size_t n = ZSTD_decompress(out.data(), hint, stored.data(), stored.size());
  if (ZSTD_isError(n)) {
    return "Compression error: Zstd decompression failed: " + std::string(ZSTD_getErrorName(n));
  }
  return std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
}

std::string outcome(const Result<Bytes>& r) {
  return r ? std::string(r->begin(), r->end()) : r.error().to_string();
}

TEST(CompressionTest, DeclaredSizeNeverChangesTheOutcome) {
  const Bytes a = text_bytes("first frame, first frame, first frame");
  const Bytes b = sample_records()[2];
  auto fa = compress(a, CompressionType::zstd(3));
  auto fb = compress(b, CompressionType::zstd(3));
  ASSERT_TRUE(fa && fb);
  Bytes both = *fa;
  both.insert(both.end(), fb->begin(), fb->end());
  Bytes junk_after = *fa;
  for (char c : std::string("junk!junk!")) junk_after.push_back(static_cast<std::uint8_t>(c));
  Bytes cut_second = both;
  cut_second.resize(both.size() - 7);
  const std::vector<Bytes> inputs = {*fa,
                                     *fb,
                                     both,
                                     junk_after,
                                     cut_second,
                                     Bytes{},
                                     Bytes{0x28, 0xB5, 0x2F},
                                     text_bytes("plain"),
                                     kFrameOfA,
                                     kCutFrameWithDictionary,
                                     kFrameClaimingATebibyte,
                                     kLegacyFrame,
                                     cat(kFrameOfA, kLegacyFrame),
                                     kFrameEndingShort};
  const std::size_t total = a.size() + b.size();
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    for (const std::size_t hint : {std::size_t{0}, a.size() - 1, a.size(), a.size() + 1, b.size(),
                                   total - 1, total, total + 4096}) {
      SCOPED_TRACE("input " + std::to_string(i) + ", hint " + std::to_string(hint));
      EXPECT_EQ(outcome(decompress(inputs[i], CompressionType::zstd(3), hint)),
                full_capacity_decode(inputs[i], hint));
    }
  }
}

TEST(CompressionTest, ClaimedSizesCostOnlyWhatTheFrameProduces) {
  const std::string zstd_failed = "Compression error: Zstd decompression failed: ";
  AllocationProbe probe;
  // A shorter output than the hint is accepted.
  EXPECT_EQ(decompress(kFrameOfA, CompressionType::zstd(3), 0xFFFFFFFFULL), text_bytes("A"));
  EXPECT_EQ(decompress(kFrameOfA, CompressionType::zstd(3), std::nullopt), text_bytes("A"));
  EXPECT_EQ(message_of(decompress(kCutFrameWithDictionary, CompressionType::zstd(3),
                                  360000000000000000ULL)),
            zstd_failed + "Src size is incorrect");
  EXPECT_EQ(message_of(decompress(kFrameClaimingATebibyte, CompressionType::zstd(3), 1ULL << 41)),
            zstd_failed + "Data corruption detected");
  // At most the first buffer (1 MiB) and room for two blocks, whatever the claims.
  EXPECT_LE(probe.largest(), std::size_t{2} << 20);
}

// The buffer of a large record grows to the record's size, never to the hint.
TEST(CompressionTest, LargeRecordsGrowTheirBufferUpToTheirSize) {
  const Bytes zeros(std::size_t{8} << 20, 0);
  auto zstd = compress(zeros, CompressionType::zstd(3));
  ASSERT_TRUE(zstd);
  AllocationProbe probe;
  EXPECT_EQ(decompress(*zstd, CompressionType::zstd(3), 0xFFFFFFFFULL), zeros);
  EXPECT_EQ(probe.largest(), zeros.size());
  EXPECT_EQ(message_of(decompress(*zstd, CompressionType::zstd(3), zeros.size() - 1)),
            "Compression error: Zstd decompression failed: Destination buffer is too small");
}

Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Found by fuzzing: a frame declaring 210 bytes whose damaged block asks a one-shot decoder for
// ever more room. It fails with the room its frame and one more block could use, not the hint's.
TEST(CompressionTest, DamagedBlockAskingForRoomFailsWithoutIt) {
  const Bytes frame = from_hex(
      "28b52ffd20d2150500140902000000c8b8a93fbde140402e9f924018deee3f82cf9840fa151e41142f0500000"
      "463656c6c0a4800000091fc9e5a14962540008b71dfc4051124acb2d1e3b4a925400006656e6572677900089d"
      "3ef9a415be031e093fcf7d428735c00006666f7263657304180000006518263ef9a415be031e093fe5b5debdd8"
      "9ef33e789e423f00046e616d650273616d706c652d3102037461670008f03f050076a83a5bc506023bd4b2a906"
      "50");
  AllocationProbe probe;
  EXPECT_EQ(message_of(decompress(frame, CompressionType::zstd(3), 0xFFC600D2ULL)),
            "Compression error: Zstd decompression failed: Destination buffer is too small");
  EXPECT_LE(probe.largest(), std::size_t{2} << 20);
}

// A compressed block of no bytes is corrupt to the one-shot decoder, which decides, though the
// streaming decoder would skip it: the record is refused, with or without a declared size.
TEST(CompressionTest, EmptyCompressedBlockIsRefused) {
  for (const char* hex : {"28b52ffd0000040000090000" "41",     // no declared size
                          "28b52ffd2001040000090000" "41"}) {  // declares its 1 byte
    SCOPED_TRACE(hex);
    const Bytes frame = from_hex(hex);
    for (const std::optional<std::uint64_t> hint : {std::optional<std::uint64_t>(1),
                                                    std::optional<std::uint64_t>(1000),
                                                    std::optional<std::uint64_t>()}) {
      EXPECT_EQ(message_of(decompress(frame, CompressionType::zstd(3), hint)),
                "Compression error: Zstd decompression failed: Data corruption detected");
    }
  }
}

// Frames that break the format's block size, which the streaming decoder refuses and this
// system never writes, decode within the bounded room of the one-shot decoder and fail beyond
// it (such as a 10-byte frame whose run-length block claims 393214 bytes).
TEST(CompressionTest, OversizedBlocksDecodeOnlyWithinBoundedRoom) {
  auto rle_frame = [](std::uint32_t size) {
    const std::uint32_t head = size << 3 | 1 << 1 | 1;  // last block, run-length
    return Bytes{0x28,
                 0xB5,
                 0x2F,
                 0xFD,
                 0x00,
                 0x00,
                 static_cast<std::uint8_t>(head),
                 static_cast<std::uint8_t>(head >> 8),
                 static_cast<std::uint8_t>(head >> 16),
                 'x'};
  };
  EXPECT_EQ(decompress(rle_frame(200000), CompressionType::zstd(3), 300000), Bytes(200000, 'x'));
  EXPECT_EQ(message_of(decompress(rle_frame(393214), CompressionType::zstd(3), 720895)),
            "Compression error: Zstd decompression failed: Destination buffer is too small");
}

// A frame header with a 4-byte content size field, single segment or with a window descriptor.
Bytes frame_head(std::uint32_t declared, std::optional<std::uint8_t> window = std::nullopt) {
  Bytes head = {0x28, 0xB5, 0x2F, 0xFD, static_cast<std::uint8_t>(window ? 0x80 : 0xA0)};
  if (window) head.push_back(*window);
  for (int shift = 0; shift < 32; shift += 8)
    head.push_back(static_cast<std::uint8_t>(declared >> shift));
  return head;
}

// A raw (type 0) or run-length (type 1) block; a run-length body is its one byte.
Bytes block(std::uint32_t size, std::uint32_t type, bool last, const Bytes& body) {
  const std::uint32_t head = size << 3 | type << 1 | (last ? 1 : 0);
  return cat(Bytes{static_cast<std::uint8_t>(head), static_cast<std::uint8_t>(head >> 8),
                   static_cast<std::uint8_t>(head >> 16)},
             body);
}

// A record that is one frame declaring its size takes a shortcut; every record, and every hint,
// has the outcome of the path without it: the same bytes or the same message.
TEST(CompressionTest, DeclaredSizeShortcutKeepsEveryOutcome) {
  const Bytes a = text_bytes("first frame, first frame, first frame");
  const Bytes b = sample_records()[2];
  auto fa = compress(a, CompressionType::zstd(3));
  auto fb = compress(b, CompressionType::zstd(19));
  auto empty = compress(Bytes{}, CompressionType::zstd(3));
  auto mib = compress(Bytes(std::size_t{1} << 20, 0), CompressionType::zstd(3));
  auto above_mib = compress(Bytes((std::size_t{1} << 20) + 1, 0), CompressionType::zstd(3));
  ASSERT_TRUE(fa && fb && empty && mib && above_mib);
  const Bytes skippable = {0x50, 0x2A, 0x4D, 0x18, 0x02, 0x00, 0x00, 0x00, 'h', 'i'};
  const Bytes ten = text_bytes("0123456789");
  // 600000 bytes of run-length blocks under a 2 GiB window, which streaming refuses.
  Bytes wide = frame_head(600000, 21 << 3);
  for (int i = 0; i < 5; ++i) wide = cat(wide, block(120000, 1, i == 4, {'y'}));
  const Bytes unsized_empty = {0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x00, 0x01, 0x00, 0x00};
  Bytes damaged = *fb;
  damaged[damaged.size() / 2] ^= 0x5A;
  Bytes damaged_end = *fb;
  damaged_end[damaged_end.size() - 3] ^= 0xFF;

  const std::vector<std::pair<std::string, Bytes>> inputs = {
      {"one frame", *fa},
      {"one larger frame", *fb},
      {"empty record", *empty},
      {"two frames", cat(*fa, *fb)},
      {"frame then empty frame", cat(*fa, *empty)},
      {"skippable frame first", cat(skippable, *fa)},
      {"skippable frame after", cat(*fa, skippable)},
      {"frame then garbage", cat(*fa, text_bytes("junk!"))},
      {"frame then a zero byte", cat(*fa, Bytes{0})},
      {"frame then legacy frame", cat(*fa, kLegacyFrame)},
      {"truncated frame", Bytes(fb->begin(), fb->end() - 1)},
      {"truncated header", Bytes(fa->begin(), fa->begin() + 6)},
      {"damaged block", damaged},
      {"damaged block end", damaged_end},
      {"declares less than it holds", cat(frame_head(9), block(10, 0, true, ten))},
      {"declares what it holds", cat(frame_head(10), block(10, 0, true, ten))},
      {"declares more than it holds", cat(frame_head(11), block(10, 0, true, ten))},
      {"declares more, last block empty",
       cat(frame_head(11), cat(block(10, 0, false, ten), block(0, 0, true, {})))},
      {"empty compressed block",
       cat(frame_head(10), cat(block(0, 2, false, {}), block(10, 0, true, ten)))},
      {"wide window", wide},
      {"wide window then unsized frame", cat(wide, unsized_empty)},
      {"wide window then legacy frame", cat(wide, kLegacyFrame)},
      {"1 MiB", *mib},
      {"1 MiB and a byte", *above_mib},
      {"frame ending short", kFrameEndingShort},
      {"damaged block asking for room", from_hex("28b52ffd20d2150500140902000000c8b8a93fbde140402e9"
                                                 "f924018deee3f82cf9840fa151e41142f0500000"
                                                 "463656c6c0a4800000091fc9e5a14962540008b71dfc40511"
                                                 "24acb2d1e3b4a925400006656e6572677900089d"
                                                 "3ef9a415be031e093fcf7d428735c00006666f72636573041"
                                                 "80000006518263ef9a415be031e093fe5b5debdd8"
                                                 "9ef33e789e423f00046e616d650273616d706c652d3102037"
                                                 "461670008f03f050076a83a5bc506023bd4b2a906"
                                                 "50")},
      {"legacy frame", kLegacyFrame},
  };
  const std::optional<std::uint64_t> hints[] = {std::nullopt,
                                                0,
                                                9,
                                                10,
                                                a.size() - 1,
                                                a.size(),
                                                b.size() - 1,
                                                b.size(),
                                                a.size() + b.size(),
                                                599999,
                                                600000,
                                                std::uint64_t{1} << 20,
                                                (std::uint64_t{1} << 20) + 1,
                                                std::uint64_t{1} << 40};
  for (const auto& [name, stored] : inputs) {
    for (const std::optional<std::uint64_t> hint : hints) {
      SCOPED_TRACE(name + ", hint " + (hint ? std::to_string(*hint) : "none"));
      // Compared whole but not printed: some outcomes are hundreds of kilobytes.
      EXPECT_TRUE(outcome(decompress(stored, CompressionType::zstd(3), hint)) ==
                  outcome(detail::zstd_decompress_bounded(stored, hint)));
    }
  }
  // Not every outcome above is a failure.
  EXPECT_EQ(decompress(wide, CompressionType::zstd(3), 600000), Bytes(600000, 'y'));
}

// What decompress_into gives for a buffer of `hint` bytes: the bytes it wrote, or the message.
std::string into_outcome(const Bytes& stored, CompressionType codec, std::size_t hint) {
  Bytes out(hint, 0xEE);
  const Result<std::size_t> n = decompress_into(stored, codec, out);
  if (!n) return n.error().to_string();
  if (*n > hint) return "<past the buffer>";
  return std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*n));
}

// decompress_into gives what decompress gives under the hint of its buffer's size, for every
// record and hint: the same bytes or the same message. An LZ4 block and a Zstandard frame that
// declares its size are decoded in place, allocating nothing.
TEST(CompressionTest, DecompressIntoGivesWhatDecompressGives) {
  std::vector<std::pair<CompressionType, Bytes>> inputs;
  for (const CompressionType codec : {CompressionType::lz4(), CompressionType::zstd(3)}) {
    for (const Bytes& record : sample_records()) {
      const Bytes stored = *compress(record, codec);
      Bytes damaged = stored;
      damaged[damaged.size() / 2] ^= 0x5A;
      inputs.insert(inputs.end(), {{codec, stored},
                                   {codec, damaged},
                                   {codec, Bytes(stored.begin(), stored.end() - 1)},
                                   {codec, cat(stored, text_bytes("junk!"))}});
    }
  }
  const Bytes ten = text_bytes("0123456789");
  const Bytes one = *compress(ten, CompressionType::zstd(3));
  const Bytes skippable = {0x50, 0x2A, 0x4D, 0x18, 0x02, 0x00, 0x00, 0x00, 'h', 'i'};
  for (const Bytes& stored : {Bytes{}, text_bytes("junk"), Bytes{0x1F, 'a', 0x10, 0, 0, 0}}) {
    inputs.push_back({CompressionType::lz4(), stored});
  }
  for (const Bytes& stored :
       {Bytes{}, text_bytes("not a frame"), kFrameOfA, kCutFrameWithDictionary, kLegacyFrame,
        kFrameEndingShort, kFrameClaimingATebibyte, cat(one, one), cat(skippable, one),
        cat(one, skippable), cat(frame_head(9), block(10, 0, true, ten)),
        cat(frame_head(11), block(10, 0, true, ten)),
        cat(frame_head(10), cat(block(0, 2, false, {}), block(10, 0, true, ten)))}) {
    inputs.push_back({CompressionType::zstd(3), stored});
  }
  const std::size_t hints[] = {0,     1,     3,     9,     10,    11,     100,
                               19999, 20000, 20001, 69999, 70000, 140000, std::size_t{1} << 20};
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    const auto& [codec, stored] = inputs[k];
    for (const std::size_t hint : hints) {
      SCOPED_TRACE(std::string(codec.name()) + " input " + std::to_string(k) + ", hint " +
                   std::to_string(hint));
      // Compared whole but not printed: some outcomes are tens of kilobytes.
      EXPECT_TRUE(into_outcome(stored, codec, hint) == outcome(decompress(stored, codec, hint)));
    }
  }
  for (const CompressionType codec : {CompressionType::lz4(), CompressionType::zstd(3)}) {
    SCOPED_TRACE(codec.name());
    const Bytes record = sample_records()[2];
    const Bytes stored = *compress(record, codec);
    Bytes out(record.size() + 100);
    std::size_t largest = 0;
    const Result<std::size_t> n = [&] {
      AllocationProbe probe;
      Result<std::size_t> written = decompress_into(stored, codec, out);
      largest = probe.largest();
      return written;
    }();
    ASSERT_TRUE(n) << n.error().to_string();
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*n)), record);
    EXPECT_EQ(largest, 0u);
  }
}

// Memory that a record decoded through decompress cannot have is still an out-of-memory error.
TEST(CompressionTest, DecompressIntoKeepsMemoryErrors) {
  const Bytes half = *compress(Bytes(std::size_t{8} << 20, 0), CompressionType::zstd(3));
  const Bytes two_frames = cat(half, half);  // no one frame: decoded through decompress
  Bytes out(std::size_t{16} << 20);
  AllocationLimit limit(std::size_t{4} << 20);
  const Result<std::size_t> n = decompress_into(two_frames, CompressionType::zstd(3), out);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().is_out_of_memory());
  EXPECT_EQ(n.error().to_string(),
            "Compression error: Zstd decompression failed: Allocation error : not enough memory");
}

TEST(CompressionTest, MemoryThatCannotBeHadIsAnError) {
  const Bytes zeros(std::size_t{16} << 20, 0);
  auto zstd = compress(zeros, CompressionType::zstd(3));
  auto lz4 = compress(zeros, CompressionType::lz4());
  ASSERT_TRUE(zstd && lz4);
  AllocationLimit limit(std::size_t{4} << 20);
  const Result<Bytes> z = decompress(*zstd, CompressionType::zstd(3), 0xFFFFFFFFULL);
  ASSERT_FALSE(z);
  EXPECT_TRUE(z.error().is_out_of_memory());
  EXPECT_EQ(z.error().to_string(),
            "Compression error: Zstd decompression failed: Allocation error : not enough memory");
  const Result<Bytes> l = decompress(*lz4, CompressionType::lz4(), zeros.size());
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().is_out_of_memory());
  EXPECT_EQ(l.error().to_string(),
            "Compression error: LZ4 decompression failed: Allocation failed");
  // Damaged bytes are not mistaken for a lack of memory.
  const Result<Bytes> bad = decompress(kCutFrameWithDictionary, CompressionType::zstd(3), 100);
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().is_out_of_memory());
}

}  // namespace
}  // namespace corvelin
