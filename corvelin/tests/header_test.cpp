#include "corvelin/storage/header.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/byte_fixtures.hpp"

namespace corvelin::storage {
namespace {

using test::hex;

constexpr std::uint64_t kFileLen = 20000;

// A committed state: schema blob at 8192 (100 bytes), index of 3 entries right after it.
Header committed() {
  Header h;
  h.compression = CompressionType::zstd(-7);
  h.generation = 5;
  h.schema_offset = 8192;
  h.schema_len = 100;
  h.index_offset = 8292;
  h.index_len = 68;
  h.num_molecules = 3;
  h.record_format = 3;
  return h;
}

void put_u32(Bytes& slot, std::size_t at, std::uint32_t v) { store_le(slot.data() + at, v); }

// Recomputes the checksum after a raw edit.
void reseal(Bytes& slot) {
  const uLong a = adler32(adler32(0L, Z_NULL, 0), slot.data(), 4092);
  put_u32(slot, 4092, static_cast<std::uint32_t>(a));
}

TEST(HeaderTest, GoldenSlotBytes) {
  const Bytes slot = encode_header_slot(committed());
  ASSERT_EQ(slot.size(), kHeaderSlotSize);
  EXPECT_EQ(hex(ByteSpan(slot).first(76)),
            "43564c4e02000000"    // magic "CVLN", version 2
            "0500000000000000"    // generation
            "0020000000000000"    // data_start 8192
            "6420000000000000"    // index_offset 8292
            "4400000000000000"    // index_len 68
            "0300000000000000"    // num_molecules
            "02000000"            // tag 2, three reserved bytes
            "f9ffffff"            // level -7
            "03000000"            // record_format
            "0020000000000000"    // schema_offset 8192
            "6400000000000000");  // schema_len 100
  EXPECT_EQ(Bytes(slot.begin() + 76, slot.begin() + 4092), Bytes(4016, 0));
  EXPECT_EQ(hex(ByteSpan(slot).last(4)), "a506c92a");  // Adler-32 0x2ac906a5
}

TEST(HeaderTest, RoundTripsAndWritesLevelOnlyForZstd) {
  Header fresh;  // a new file's slot: generation 0, nothing committed
  Header lz4 = committed();
  lz4.compression = CompressionType::lz4(9);
  Header none = committed();
  none.compression = CompressionType::none(4);
  none.generation = ~std::uint64_t{0};
  for (const Header& h : {fresh, committed(), lz4, none}) {
    const Bytes slot = encode_header_slot(h);
    auto back = decode_header_slot(slot, kFileLen);
    ASSERT_TRUE(back);
    Header expected = h;
    if (h.compression.kind != CompressionType::Kind::Zstd) expected.compression.level = 0;
    EXPECT_EQ(*back, expected);
    if (h.compression.kind != CompressionType::Kind::Zstd) {
      EXPECT_EQ(load_le<std::int32_t>(slot.data() + 52), 0);
    }
  }
  EXPECT_FALSE(Header{}.has_index() || Header{}.has_schema());
  EXPECT_TRUE(committed().has_index() && committed().has_schema());
}

struct SlotCase {
  std::string name;
  std::function<void(Header&)> edit_header;  // applied before encoding
  std::function<void(Bytes&)> edit_bytes;    // applied after encoding
  std::optional<SlotFault> fault;            // nothing for a valid slot
};

TEST(HeaderTest, ValidityRules) {
  auto raw = [](std::size_t at, std::uint32_t v, bool seal) {
    return [=](Bytes& s) {
      put_u32(s, at, v);
      if (seal) reseal(s);
    };
  };
  auto tag = [](std::uint8_t t) {
    return [=](Bytes& s) {
      s[48] = t;
      reseal(s);
    };
  };
  const std::uint64_t kMax = ~std::uint64_t{0};
  const std::vector<SlotCase> cases = {
      {"committed state", nullptr, nullptr, std::nullopt},
      {"wrong magic", nullptr, raw(0, 0x4E4C5644, true), SlotFault::kMagic},
      {"version 3", nullptr, raw(4, 3, true), SlotFault::kVersion},
      {"checksum mismatch", nullptr, raw(2000, 1, false), SlotFault::kChecksum},
      {"reserved bytes under the checksum", nullptr, raw(2000, 1, true), std::nullopt},
      {"compression tag 3", nullptr, tag(3), SlotFault::kCompressionTag},
      {"tag 1 ignores the level field", [](Header& h) { h.compression = CompressionType::lz4(); },
       raw(52, 77, true), std::nullopt},
      {"record format 7", [](Header& h) { h.record_format = 7; }, nullptr, std::nullopt},
      {"data_start 4096", [](Header& h) { h.data_start = 4096; }, nullptr, SlotFault::kDataStart},
      {"data_start past the file", [](Header& h) { h.data_start = kFileLen + 1; }, nullptr,
       SlotFault::kDataStart},
      {"schema_offset 0 with a length", [](Header& h) { h.schema_offset = 0; }, nullptr,
       SlotFault::kSchemaBlob},
      {"schema_len 0 with an offset", [](Header& h) { h.schema_len = 0; }, nullptr,
       SlotFault::kSchemaBlob},
      {"no schema at all", [](Header& h) { h.schema_offset = h.schema_len = 0; }, nullptr,
       std::nullopt},
      {"schema below data_start", [](Header& h) { h.schema_offset = 8191; }, nullptr,
       SlotFault::kSchemaBlob},
      {"schema ends at the file end", [](Header& h) { h.schema_len = kFileLen - 8192; }, nullptr,
       std::nullopt},
      {"schema ends one byte past", [](Header& h) { h.schema_len = kFileLen - 8191; }, nullptr,
       SlotFault::kSchemaBlob},
      {"schema end overflows", [](Header& h) { h.schema_len = kMax - 8191; }, nullptr,
       SlotFault::kSchemaBlob},
      {"index_offset with index_len 0", [](Header& h) { h.index_len = 0; }, nullptr,
       SlotFault::kIndexBlob},
      {"molecules without an index", [](Header& h) { h.index_offset = h.index_len = 0; }, nullptr,
       SlotFault::kIndexBlob},
      {"no index at all", [](Header& h) { h.index_offset = h.index_len = h.num_molecules = 0; },
       nullptr, std::nullopt},
      {"index_len 28 for one molecule", [](Header& h) { h.index_len = 28, h.num_molecules = 1; },
       nullptr, std::nullopt},
      {"index_len 28 for two molecules", [](Header& h) { h.index_len = 28, h.num_molecules = 2; },
       nullptr, SlotFault::kIndexBlob},
      {"20 x num_molecules overflows", [](Header& h) { h.num_molecules = std::uint64_t{1} << 62; },
       nullptr, SlotFault::kIndexBlob},
      {"index below data_start", [](Header& h) { h.index_offset = 100; }, nullptr,
       SlotFault::kIndexBlob},
      {"index ends at the file end", [](Header& h) { h.index_offset = kFileLen - 68; }, nullptr,
       std::nullopt},
      {"index ends one byte past", [](Header& h) { h.index_offset = kFileLen - 67; }, nullptr,
       SlotFault::kIndexBlob},
      {"index end overflows", [](Header& h) { h.index_offset = kMax - 60; }, nullptr,
       SlotFault::kIndexBlob},
  };
  for (const SlotCase& c : cases) {
    SCOPED_TRACE(c.name);
    Header h = committed();
    if (c.edit_header) c.edit_header(h);
    Bytes slot = encode_header_slot(h);
    if (c.edit_bytes) c.edit_bytes(slot);
    const auto decoded = decode_header_slot(slot, kFileLen);
    if (c.fault) {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error(), *c.fault) << slot_fault_text(decoded.error());
    } else {
      EXPECT_TRUE(decoded) << slot_fault_text(decoded.error());
    }
  }
  const Bytes good = encode_header_slot(committed());
  EXPECT_EQ(decode_header_slot(ByteSpan(good).first(4095), kFileLen).error(), SlotFault::kSize);
  EXPECT_EQ(decode_header_slot(Bytes(kHeaderSlotSize, 0), kFileLen).error(), SlotFault::kMagic);
}

std::string choice_error(const Result<HeaderChoice>& r) {
  return r ? "<ok>" : r.error().to_string();
}

TEST(HeaderTest, SlotChoice) {
  Header g1 = committed();
  g1.generation = 1;
  Header g2 = committed();
  g2.generation = 2;
  const Bytes s1 = encode_header_slot(g1);
  const Bytes s2 = encode_header_slot(g2);
  const Bytes garbage(kHeaderSlotSize, 0xAB);
  struct Case {
    std::string name;
    const Bytes& slot0;
    const Bytes& slot1;
    unsigned chosen;
    std::uint64_t generation;
  };
  const Case cases[] = {
      {"slot 1 newer", s1, s2, 1, 2},
      {"slot 0 newer", s2, s1, 0, 2},
      {"equal generations go to slot 0", s2, s2, 0, 2},
      {"slot 1 torn", s1, garbage, 0, 1},
      {"slot 0 torn", garbage, s1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto chosen = choose_header_slot(c.slot0, c.slot1, kFileLen);
    ASSERT_TRUE(chosen) << choice_error(chosen);
    EXPECT_EQ(chosen->slot, c.chosen);
    EXPECT_EQ(chosen->header.generation, c.generation);
  }
  EXPECT_EQ(choice_error(choose_header_slot(garbage, garbage, kFileLen)),
            "Invalid data: Invalid or corrupted header (no valid header slots)");

  // A file cut below slot 1's committed end falls back to slot 0's smaller state.
  Header small = Header{};
  auto cut = choose_header_slot(encode_header_slot(small), s1, 8300);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->slot, 0u);
  EXPECT_EQ(cut->header, small);
}

TEST(HeaderTest, ReadBestHeaderReadsBothSlots) {
  // A new file: 8192 bytes, the same generation-0 slot twice.
  Header fresh;
  fresh.compression = CompressionType::lz4();
  Bytes file = encode_header_slot(fresh);
  const Bytes copy = file;
  file.insert(file.end(), copy.begin(), copy.end());
  std::vector<std::uint64_t> offsets;
  auto read_file = [&](std::uint64_t offset, std::span<std::uint8_t> out) -> Status {
    offsets.push_back(offset);
    if (offset + out.size() > file.size()) return std::unexpected(Error::unexpected_eof());
    std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
    return {};
  };
  auto chosen = read_best_header(file.size(), read_file);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(offsets, (std::vector<std::uint64_t>{0, 4096}));
  EXPECT_EQ(chosen->slot, 0u);
  EXPECT_EQ(chosen->header, fresh);
  EXPECT_EQ(chosen->header.num_molecules, 0u);
  EXPECT_FALSE(chosen->header.has_index() || chosen->header.has_schema());

  // A file shorter than two slots fails with the read's error before any slot is decoded.
  file.resize(8000);
  auto short_file = read_best_header(file.size(), read_file);
  ASSERT_FALSE(short_file);
  EXPECT_EQ(short_file.error().to_string(), "IO error: failed to fill whole buffer");
}

}  // namespace
}  // namespace corvelin::storage
