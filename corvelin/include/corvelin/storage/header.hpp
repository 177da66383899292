// The database file's layout and its two header slots: the Header a valid slot holds, the
// slot's byte encoding with its Adler-32 checksum, the validity rules, and the choice of the
// slot a file opens with.
//
// A file is slot 0 (bytes 0 to 4095), slot 1 (4096 to 8191) and from 8192 the append-only
// data area of records, schema blobs and index blobs. These functions work on bytes; the
// caller reads the file. Pure functions over their arguments; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>

#include "corvelin/bytes.hpp"
#include "corvelin/compression.hpp"
#include "corvelin/error.hpp"

namespace corvelin::storage {

inline constexpr std::size_t kHeaderSlotSize = 4096;
inline constexpr std::uint64_t kDataStart = 8192;
// "CVLN" read as a little-endian u32.
inline constexpr std::uint32_t kHeaderMagic = 0x4E4C5643;
inline constexpr std::uint32_t kFileFormatVersion = 2;

// File offset of header slot `slot` (0 or 1).
constexpr std::uint64_t header_slot_offset(unsigned slot) {
  return std::uint64_t{slot} * kHeaderSlotSize;
}

// The decoded contents of a valid header slot. The magic, version and checksum are not kept.
struct Header {
  CompressionType compression;
  std::uint64_t generation = 0;
  std::uint64_t data_start = kDataStart;
  std::uint64_t num_molecules = 0;
  std::uint64_t schema_offset = 0;
  std::uint64_t schema_len = 0;
  std::uint64_t index_offset = 0;
  std::uint64_t index_len = 0;
  std::uint32_t record_format = 2;

  // The slot names a committed index blob (a valid slot has both fields set or neither).
  bool has_index() const { return index_offset != 0 && index_len != 0; }
  // The slot names a committed schema blob.
  bool has_schema() const { return schema_offset != 0 && schema_len != 0; }

  friend bool operator==(const Header&, const Header&) = default;
};

// The 4096 bytes of a slot holding `header`. For a compression other than Zstandard the
// level is written as 0.
Bytes encode_header_slot(const Header& header);

// The rule a slot breaks, in the order the rules are checked.
enum class SlotFault : std::uint8_t {
  kSize,            // not 4096 bytes
  kMagic,           // not kHeaderMagic
  kVersion,         // a file format version other than ours
  kChecksum,        // the Adler-32 does not match the bytes before it
  kCompressionTag,  // no codec has this tag
  kDataStart,       // the data area starts before 8192 or past the file's end
  kSchemaBlob,      // schema offset and length inconsistent or outside the data area
  kIndexBlob,       // index fields inconsistent with the count or outside the data area
};

// "bad magic", "checksum mismatch", ...: what a fault says in a message.
const char* slot_fault_text(SlotFault fault);

// The Header of a slot, or the rule it breaks when `slot` is not a valid 4096-byte slot for a
// file of `file_len` bytes.
std::expected<Header, SlotFault> decode_header_slot(ByteSpan slot, std::uint64_t file_len);

// The slot a file opens with.
struct HeaderChoice {
  Header header;
  unsigned slot = 0;  // 0 or 1
};

// Chooses between the bytes of slot 0 and slot 1 of a file of `file_len` bytes: the only
// valid one, or with both valid slot 1 when its generation is strictly greater, else slot 0.
// Error::InvalidData "Invalid or corrupted header (no valid header slots)" when neither is.
Result<HeaderChoice> choose_header_slot(ByteSpan slot0, ByteSpan slot1, std::uint64_t file_len);

// Fills `out` with the file's bytes at `offset`, or fails (a short file fails with
// Error::unexpected_eof()).
using ReadExactAt = std::function<Status(std::uint64_t offset, std::span<std::uint8_t> out)>;

// Reads slot 0, then slot 1, through `read_exact_at` and chooses as choose_header_slot. The
// caller takes `file_len` from the file's status first. A read failure is returned as is.
Result<HeaderChoice> read_best_header(std::uint64_t file_len, const ReadExactAt& read_exact_at);

}  // namespace corvelin::storage
