#include "corvelin/storage/index.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/byte_fixtures.hpp"

namespace corvelin::storage {
namespace {

using test::hex;

const std::vector<MoleculeIndex> kEntries = {
    {8192, 100, 250, 3},
    {8292, 4294967295u, 7, 64},
    {0x0102030405060708ULL, 0, 0, 0},
};

std::string error_of(const Result<std::vector<MoleculeIndex>>& r) {
  return r ? "<ok>" : r.error().to_string();
}

TEST(IndexTest, GoldenBlobBytes) {
  const Bytes blob = encode_index(std::span(kEntries).first(2));
  // Each entry: offset u64, compressed_size, uncompressed_size, num_atoms u32.
  EXPECT_EQ(hex(blob),
            "0200000000000000"
            "002000000000000064000000fa00000003000000"
            "6420000000000000ffffffff0700000040000000");
  EXPECT_EQ(hex(encode_index({})), "0000000000000000");
}

TEST(IndexTest, RoundTripKeepsOrder) {
  for (std::size_t n = 0; n <= kEntries.size(); ++n) {
    const auto entries = std::span(kEntries).first(n);
    const Bytes blob = encode_index(entries);
    EXPECT_EQ(blob.size(), 8 + 20 * n);
    auto back = decode_index(blob);
    ASSERT_TRUE(back) << error_of(back);
    EXPECT_EQ(*back, std::vector<MoleculeIndex>(entries.begin(), entries.end()));
  }
}

Bytes blob_with_count(std::uint64_t count, std::size_t total_len) {
  Bytes blob(total_len, 0);
  if (total_len >= 8) store_le(blob.data(), count);
  return blob;
}

TEST(IndexTest, DecodeFailures) {
  struct Case {
    Bytes blob;
    std::string message;
  };
  const std::uint64_t largest_fitting = ~std::uint64_t{0} / 20;
  const Case cases[] = {
      {Bytes{}, "Invalid data: Index too small"},
      {Bytes(7, 0), "Invalid data: Index too small"},
      {blob_with_count(1, 27), "Invalid data: Index length mismatch (expected 28, got 27)"},
      {blob_with_count(1, 29), "Invalid data: Index length mismatch (expected 28, got 29)"},
      {blob_with_count(0, 28), "Invalid data: Index length mismatch (expected 8, got 28)"},
      {blob_with_count(std::uint64_t{1} << 62, 8), "Invalid data: Index length overflow"},
      {blob_with_count(std::uint64_t{1} << 62, 28), "Invalid data: Index length overflow"},
      {blob_with_count(largest_fitting + 1, 8), "Invalid data: Index length overflow"},
      {blob_with_count(largest_fitting, 8),
       "Invalid data: Index length mismatch (expected 18446744073709551608, got 8)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(error_of(decode_index(c.blob)), c.message);
  }
}

TEST(IndexTest, OwnedStorageExtendsInOrder) {
  IndexStorage index;
  EXPECT_FALSE(index.is_mapped());
  EXPECT_EQ(index.count(), 0u);
  EXPECT_FALSE(index.get(0));
  ASSERT_TRUE(index.extend(std::span(kEntries).first(1)));
  ASSERT_TRUE(index.extend(std::span(kEntries).subspan(1)));
  EXPECT_EQ(index.count(), 3u);
  for (std::size_t i = 0; i < kEntries.size(); ++i) EXPECT_EQ(index.get(i), kEntries[i]);
  EXPECT_FALSE(index.get(3));
  ASSERT_NE(index.owned_entries(), nullptr);
  EXPECT_EQ(*index.owned_entries(), kEntries);
}

// A fake mapped file: `pad` bytes, then the blob of kEntries (whose own count says 3).
SharedMmapBytes map_of(std::size_t pad, std::size_t cut_tail = 0) {
  auto file = std::make_shared<Bytes>(pad, 0xEE);
  const Bytes blob = encode_index(kEntries);
  file->insert(file->end(), blob.begin(), blob.end() - static_cast<std::ptrdiff_t>(cut_tail));
  const ByteSpan range(*file);
  return SharedMmapBytes(std::move(file), range);
}

TEST(IndexTest, MappedStorageReadsInPlace) {
  const IndexStorage index = IndexStorage::mapped(map_of(100), 100, 2);
  EXPECT_TRUE(index.is_mapped());
  EXPECT_EQ(index.owned_entries(), nullptr);
  // The count is the header's, not the blob's.
  EXPECT_EQ(index.count(), 2u);
  EXPECT_EQ(index.get(0), kEntries[0]);
  EXPECT_EQ(index.get(1), kEntries[1]);
  EXPECT_FALSE(index.get(2));
  EXPECT_FALSE(index.get(~std::uint64_t{0}));
}

TEST(IndexTest, MappedEntryOutsideTheMapIsRefusedAsSuch) {
  auto refusal = [](const IndexStorage& index, std::uint64_t i) {
    const Result<MoleculeIndex> entry = index.lookup(i);
    EXPECT_FALSE(index.get(i));
    return entry ? std::string("<ok>") : entry.error().to_string();
  };
  // The map ends one byte before the end of entry 2.
  const IndexStorage cut = IndexStorage::mapped(map_of(16, 1), 16, 3);
  EXPECT_EQ(cut.get(1), kEntries[1]);
  EXPECT_EQ(refusal(cut, 2), "Invalid data: Index entry 2 lies outside the mapped file");
  EXPECT_EQ(refusal(cut, 3), "Invalid data: Index 3 out of bounds");
  // A count larger than the map holds, and offsets whose sums overflow.
  EXPECT_EQ(refusal(IndexStorage::mapped(map_of(0), 0, 1000), 999),
            "Invalid data: Index entry 999 lies outside the mapped file");
  EXPECT_EQ(refusal(IndexStorage::mapped(map_of(0), ~std::uint64_t{0} - 10, 2), 0),
            "Invalid data: Index entry 0 lies outside the mapped file");
  EXPECT_EQ(refusal(IndexStorage::mapped(map_of(0), 8, ~std::uint64_t{0}), ~std::uint64_t{0} - 1),
            "Invalid data: Index entry 18446744073709551614 lies outside the mapped file");
  EXPECT_EQ(refusal(IndexStorage::owned({kEntries[0]}), 1), "Invalid data: Index 1 out of bounds");
}

TEST(IndexTest, MappedStorageRefusesExtend) {
  IndexStorage index = IndexStorage::mapped(map_of(0), 0, 3);
  auto refused = index.extend(std::span(kEntries).first(1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "Invalid data: Cannot add molecules to a database opened with a memory-mapped index "
            "(read-only); reopen without mmap to write.");
  EXPECT_EQ(index.count(), 3u);
  EXPECT_EQ(index.get(2), kEntries[2]);
}

}  // namespace
}  // namespace corvelin::storage
