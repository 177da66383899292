#include "corvelin/storage/header.hpp"

#include <zlib.h>

#include <array>

#include "corvelin/storage/index.hpp"

namespace corvelin::storage {
namespace {

// Field offsets inside a slot; the layout is packed, so the u64s at 60 and 68 are unaligned.
constexpr std::size_t kMagicAt = 0;
constexpr std::size_t kVersionAt = 4;
constexpr std::size_t kGenerationAt = 8;
constexpr std::size_t kDataStartAt = 16;
constexpr std::size_t kIndexOffsetAt = 24;
constexpr std::size_t kIndexLenAt = 32;
constexpr std::size_t kNumMoleculesAt = 40;
constexpr std::size_t kCompressionTagAt = 48;  // followed by 3 reserved bytes
constexpr std::size_t kLevelAt = 52;
constexpr std::size_t kRecordFormatAt = 56;
constexpr std::size_t kSchemaOffsetAt = 60;
constexpr std::size_t kSchemaLenAt = 68;  // reserved bytes follow up to the checksum
constexpr std::size_t kChecksumAt = kHeaderSlotSize - 4;

// Adler-32 of the slot bytes before the checksum.
std::uint32_t slot_checksum(const std::uint8_t* slot) {
  const uLong start = adler32(0L, Z_NULL, 0);
  return static_cast<std::uint32_t>(adler32(start, slot, static_cast<uInt>(kChecksumAt)));
}

std::optional<CompressionType> compression_from_tag(std::uint8_t tag, std::int32_t level) {
  switch (tag) {
    case 0:
      return CompressionType::none();
    case 1:
      return CompressionType::lz4();
    case 2:
      return CompressionType::zstd(level);
    default:
      return std::nullopt;
  }
}

// A blob of `len` bytes at `offset` that starts in the data area and ends inside the file.
bool blob_within(std::uint64_t offset, std::uint64_t len, std::uint64_t data_start,
                 std::uint64_t file_len) {
  std::uint64_t end = 0;
  if (__builtin_add_overflow(offset, len, &end)) return false;
  return offset >= data_start && end <= file_len;
}

bool schema_fields_valid(const Header& h, std::uint64_t file_len) {
  if (h.schema_offset == 0) return h.schema_len == 0;
  return h.schema_len != 0 && blob_within(h.schema_offset, h.schema_len, h.data_start, file_len);
}

bool index_fields_valid(const Header& h, std::uint64_t file_len) {
  if (h.index_offset == 0 || h.index_len == 0) {
    return h.index_offset == 0 && h.index_len == 0 && h.num_molecules == 0;
  }
  std::uint64_t entries_len = 0;
  if (__builtin_mul_overflow(h.num_molecules, std::uint64_t{kIndexEntrySize}, &entries_len))
    return false;
  // A multiple of 20 that fits a u64 leaves room for the 8 count bytes.
  return h.index_len == entries_len + kIndexCountSize &&
         blob_within(h.index_offset, h.index_len, h.data_start, file_len);
}

}  // namespace

Bytes encode_header_slot(const Header& header) {
  Bytes slot(kHeaderSlotSize, 0);
  std::uint8_t* p = slot.data();
  store_le<std::uint32_t>(p + kMagicAt, kHeaderMagic);
  store_le<std::uint32_t>(p + kVersionAt, kFileFormatVersion);
  store_le<std::uint64_t>(p + kGenerationAt, header.generation);
  store_le<std::uint64_t>(p + kDataStartAt, header.data_start);
  store_le<std::uint64_t>(p + kIndexOffsetAt, header.index_offset);
  store_le<std::uint64_t>(p + kIndexLenAt, header.index_len);
  store_le<std::uint64_t>(p + kNumMoleculesAt, header.num_molecules);
  p[kCompressionTagAt] = header.compression.tag();
  const bool zstd = header.compression.kind == CompressionType::Kind::Zstd;
  store_le<std::int32_t>(p + kLevelAt, zstd ? header.compression.level : 0);
  store_le<std::uint32_t>(p + kRecordFormatAt, header.record_format);
  store_le<std::uint64_t>(p + kSchemaOffsetAt, header.schema_offset);
  store_le<std::uint64_t>(p + kSchemaLenAt, header.schema_len);
  store_le<std::uint32_t>(p + kChecksumAt, slot_checksum(p));
  return slot;
}

const char* slot_fault_text(SlotFault fault) {
  switch (fault) {
    case SlotFault::kSize:
      return "wrong slot size";
    case SlotFault::kMagic:
      return "bad magic";
    case SlotFault::kVersion:
      return "unsupported file format version";
    case SlotFault::kChecksum:
      return "checksum mismatch";
    case SlotFault::kCompressionTag:
      return "unknown compression tag";
    case SlotFault::kDataStart:
      return "data start outside the file";
    case SlotFault::kSchemaBlob:
      return "schema blob fields invalid";
    case SlotFault::kIndexBlob:
      break;
  }
  return "index blob fields invalid";
}

std::expected<Header, SlotFault> decode_header_slot(ByteSpan slot, std::uint64_t file_len) {
  if (slot.size() != kHeaderSlotSize) return std::unexpected(SlotFault::kSize);
  const std::uint8_t* p = slot.data();
  if (load_le<std::uint32_t>(p + kMagicAt) != kHeaderMagic) {
    return std::unexpected(SlotFault::kMagic);
  }
  if (load_le<std::uint32_t>(p + kVersionAt) != kFileFormatVersion) {
    return std::unexpected(SlotFault::kVersion);
  }
  if (load_le<std::uint32_t>(p + kChecksumAt) != slot_checksum(p)) {
    return std::unexpected(SlotFault::kChecksum);
  }
  const std::uint8_t tag = p[kCompressionTagAt];
  // The level field means something only for Zstandard; for the other tags it is ignored.
  const std::int32_t level = tag == 2 ? load_le<std::int32_t>(p + kLevelAt) : 0;
  const std::optional<CompressionType> compression = compression_from_tag(tag, level);
  if (!compression) return std::unexpected(SlotFault::kCompressionTag);

  Header h;
  h.compression = *compression;
  h.generation = load_le<std::uint64_t>(p + kGenerationAt);
  h.data_start = load_le<std::uint64_t>(p + kDataStartAt);
  h.index_offset = load_le<std::uint64_t>(p + kIndexOffsetAt);
  h.index_len = load_le<std::uint64_t>(p + kIndexLenAt);
  h.num_molecules = load_le<std::uint64_t>(p + kNumMoleculesAt);
  h.record_format = load_le<std::uint32_t>(p + kRecordFormatAt);
  h.schema_offset = load_le<std::uint64_t>(p + kSchemaOffsetAt);
  h.schema_len = load_le<std::uint64_t>(p + kSchemaLenAt);
  if (h.data_start < kDataStart || h.data_start > file_len) {
    return std::unexpected(SlotFault::kDataStart);
  }
  if (!schema_fields_valid(h, file_len)) return std::unexpected(SlotFault::kSchemaBlob);
  if (!index_fields_valid(h, file_len)) return std::unexpected(SlotFault::kIndexBlob);
  return h;
}

Result<HeaderChoice> choose_header_slot(ByteSpan slot0, ByteSpan slot1, std::uint64_t file_len) {
  const auto h0 = decode_header_slot(slot0, file_len);
  const auto h1 = decode_header_slot(slot1, file_len);
  if (h0 && h1) {
    // Equal generations go to slot 0.
    if (h1->generation > h0->generation) return HeaderChoice{*h1, 1};
    return HeaderChoice{*h0, 0};
  }
  if (h0) return HeaderChoice{*h0, 0};
  if (h1) return HeaderChoice{*h1, 1};
  return invalid_data("Invalid or corrupted header (no valid header slots)");
}

Result<HeaderChoice> read_best_header(std::uint64_t file_len, const ReadExactAt& read_exact_at) {
  std::array<std::uint8_t, kHeaderSlotSize> slot0{};
  std::array<std::uint8_t, kHeaderSlotSize> slot1{};
  CORVELIN_RETURN_IF_ERROR(read_exact_at(header_slot_offset(0), slot0));
  CORVELIN_RETURN_IF_ERROR(read_exact_at(header_slot_offset(1), slot1));
  return choose_header_slot(slot0, slot1, file_len);
}

}  // namespace corvelin::storage
