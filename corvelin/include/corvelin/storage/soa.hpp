// The SOA record: the stored form of one molecule, its one writer and its one section walk,
// and the record-format rules.
//
// Layout, little-endian, no magic and no positions type inside:
//   u32 n_atoms | n x s position bytes | n atomic numbers | u16 section count | sections
// where s is 12 (positions type 4, f32) or 24 (positions type 7, f64), and each section is
//   u8 kind | u8 key length k | k key bytes | u8 type tag | u32 payload length p | p bytes.
// A record is 6 + n x s + n + sum(7 + k + p) bytes.
//
// The writer takes raw parts (write_soa_record); the Molecule writer (serialize_molecule_soa)
// and the raw record builder of batch ingestion are adapters over it. Every reader of a record
// (the schema derivation, the record views, the borrowed parse) walks it with
// SoaSectionWalker and names the piece that does not fit in its own words.
//
// Pure functions of their inputs; safe to call from any number of threads at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "corvelin/bytes.hpp"
#include "corvelin/error.hpp"
#include "corvelin/molecule.hpp"
#include "corvelin/storage/dtypes.hpp"

namespace corvelin::storage {

// The only record formats: 2 (f32 positions, fixed builtin precisions) and 3 (any precision).
inline constexpr std::uint32_t kRecordFormat2 = 2;
inline constexpr std::uint32_t kRecordFormat3 = 3;

inline constexpr std::size_t kRecordHeadBytes = 6;       // n_atoms and section count
inline constexpr std::size_t kSectionHeadBytes = 7;      // kind, key length, tag, payload length
inline constexpr std::size_t kMaxSectionKeyBytes = 255;  // the key length is a u8
inline constexpr std::uint64_t kMaxSectionPayloadBytes = 4294967295;  // a u32
inline constexpr std::size_t kMaxSections = 65535;                    // a u16
inline constexpr std::uint64_t kMaxRecordAtoms = 4294967295;          // n_atoms is a u32

// ---- Positions type and record format ----

// The positions type of a molecule's own positions: 4 (f32) or 7 (f64).
TypeTag molecule_positions_type(const Molecule& molecule);

// Bytes per atom of a positions type: 12 for 4, 24 for 7, 0 for any other tag.
std::size_t positions_stride(TypeTag positions_type);

// "Unsupported positions type tag {}".
Error unsupported_positions_type(TypeTag tag);

// The positions type a database of `record_format` uses, given the one it stores (if any).
// Format 3 returns a present value unchecked; callers refuse values other than 4 and 7.
Result<TypeTag> resolve_positions_type(std::uint32_t record_format,
                                       std::optional<TypeTag> positions_type);

// resolve_positions_type limited to the two positions types a record can hold: any other
// value fails with "Unsupported positions type tag {}".
Result<TypeTag> resolve_supported_positions_type(std::uint32_t record_format,
                                                 std::optional<TypeTag> positions_type);

// Whether `record_format` can hold the molecule's positions and builtin precisions.
Status validate_record_format_compat(const Molecule& molecule, std::uint32_t record_format);

// 2 when the molecule fits record format 2, else 3.
std::uint32_t minimum_record_format_for_molecule(const Molecule& molecule);

// ---- Writing ----

// One present builtin field as a ready section: key, type tag of its precision, and its
// payload bytes, borrowed (from a molecule, or from a batch's arrays).
struct BuiltinSection {
  std::string_view key;
  TypeTag tag = 0;
  ByteSpan payload;
};

// The present builtin fields in stored order: charges, cell, energy, forces, name, pbc,
// stress, velocities.
struct BuiltinSections {
  std::array<BuiltinSection, 8> items;
  std::size_t count = 0;
  const BuiltinSection* begin() const { return items.data(); }
  const BuiltinSection* end() const { return items.data() + count; }
};
// The sections borrow from the molecule: valid while it is alive and unchanged.
BuiltinSections builtin_sections(const Molecule& molecule);

// A payload and its type tag, borrowed.
struct TaggedPayload {
  ByteSpan bytes;
  TypeTag tag = 0;
};

// The builtin fields of one molecule as ready payloads, all borrowed; each may be absent.
// `name` is written with type tag 2 and `pbc` (three bytes, 0 or 1 each) with type tag 9.
struct BuiltinPayloads {
  std::optional<TaggedPayload> energy;
  std::optional<TaggedPayload> forces;
  std::optional<TaggedPayload> charges;
  std::optional<TaggedPayload> velocities;
  std::optional<TaggedPayload> cell;
  std::optional<TaggedPayload> stress;
  std::optional<ByteSpan> name;
  std::optional<std::array<std::uint8_t, 3>> pbc;
};
// The present payloads in stored order. The sections borrow from `payloads`.
BuiltinSections builtin_sections(const BuiltinPayloads& payloads);

// One section of a record, borrowed: its key, payload, kind and type tag. The writer's custom
// sections and the pieces of a borrowed parse of a record.
struct SoaSectionRef {
  std::string_view key;
  ByteSpan payload;
  SectionKind kind = 0;
  TypeTag type_tag = 0;
};

// Everything one record is made of, borrowed for the call.
struct SoaRecordParts {
  TypeTag positions_type = kTagVec3F32;
  ByteSpan positions;
  ByteSpan atomic_numbers;
  BuiltinSections builtins;
  std::span<const SoaSectionRef> custom;  // written in this order
  // Either empty, or one entry per custom section: bytes written just before that section's
  // payload and counted in its length (the head of a tensor whose values are the payload).
  std::span<const ByteSpan> custom_heads;
};

// Refuses a molecule with more atoms than n_atoms can count.
Status validate_atom_count(std::size_t n_atoms);

// Refuses a key of 256 bytes or more ("Section key '{}' is too long") and then a payload of
// 4294967296 bytes or more ("Section '{}' payload is too large").
Status validate_section_limits(std::string_view key, std::size_t payload_len);

// Appends one section to `out`; refuses a key or payload too long for its length field and
// then appends nothing.
Status write_section(Bytes& out, SectionKind kind, std::string_view key, TypeTag tag,
                     ByteSpan payload);

// The record of `parts`, allocated once at its exact final size. Checks, first failure first:
// the positions type ("Unsupported positions type tag {}"), the positions length ("positions
// payload length ({}) is not a multiple of {}"), the atomic numbers ("Atomic numbers length
// ({}) doesn't match atom count ({})"), the atom count, the section count ("Too many SOA
// sections"), the number of custom heads (none, or one per custom section), then the limits of
// every section in writing order. Payloads are not checked
// against their tags, kinds, keys or any schema. Every failure is Error::InvalidData.
Result<Bytes> write_soa_record(const SoaRecordParts& parts);

// The exact size of the record of `parts`, after every check of write_soa_record.
Result<std::size_t> soa_record_size(const SoaRecordParts& parts);

// Writes the record of `parts` into `out`, as write_soa_record would (for records placed side
// by side in one buffer). REQUIRES: out.size() == *soa_record_size(parts).
void write_soa_record_to(const SoaRecordParts& parts, std::span<std::uint8_t> out);

// The molecule's SOA record, allocated once at its exact final size. Sections: the present
// builtins in stored order, then atom-scope properties (kind 1) and molecule-scope
// properties (kind 2), each sorted by key bytes.
Result<Bytes> serialize_molecule_soa(const Molecule& molecule, std::uint32_t record_format);

// The size of the molecule's record after every check of serialize_molecule_soa, which fails
// exactly when this does.
Result<std::size_t> molecule_record_size(const Molecule& molecule, std::uint32_t record_format);

// Writes the molecule's record into `out`, as serialize_molecule_soa would, for records placed
// side by side in a buffer sized by molecule_record_size. Fails as serialize_molecule_soa does,
// and with InvalidData when the record's size is not out.size(); nothing is written then.
Status write_molecule_record_to(const Molecule& molecule, std::uint32_t record_format,
                                std::span<std::uint8_t> out);

// Unsigned byte order of keys; the shorter key first when one is a prefix of the other.
bool key_bytes_less(std::string_view a, std::string_view b);

// ---- Reading: the one section walk ----

// The first piece of a record that does not fit (or, for a checked key, is not UTF-8).
enum class SoaFault : std::uint8_t {
  kNAtoms,                   // fewer than 4 bytes
  kPositionsOverflow,        // n_atoms x stride overflows a machine word
  kPositionsOffsetOverflow,  // 4 + that length overflows
  kPositions,
  kAtomicNumbersOverflow,
  kAtomicNumbers,
  kSectionCount,
  kSectionKind,
  kSectionKeyLength,
  kSectionKey,
  kSectionKeyUtf8,
  kSectionTypeTag,
  kSectionPayloadLength,
  kSectionPayloadOverflow,
  kSectionPayload,
};

// One section where it lies in the record: offsets from the record's start.
struct SoaRawSection {
  std::size_t key_offset = 0;
  std::size_t payload_offset = 0;
  std::size_t payload_len = 0;
  SectionKind kind = 0;
  std::uint8_t key_len = 0;
  TypeTag type_tag = 0;
  friend bool operator==(const SoaRawSection&, const SoaRawSection&) = default;
};

// Walks a record piece by piece, checking every length against the record's end before it is
// used. Nothing else is examined: kinds, tags and payloads are left to the readers.
// REQUIRES: the record bytes outlive the walker.
class SoaSectionWalker {
 public:
  // Reads the head: n_atoms, the positions (n_atoms x `positions_stride` bytes), the atomic
  // numbers and the section count.
  static std::expected<SoaSectionWalker, SoaFault> start(ByteSpan record,
                                                         std::size_t positions_stride);

  std::size_t n_atoms() const { return n_atoms_; }
  std::size_t positions_len() const { return positions_len_; }
  std::size_t atomic_numbers_offset() const { return 4 + positions_len_; }
  ByteSpan positions() const { return record_.subspan(4, positions_len_); }
  ByteSpan atomic_numbers() const { return record_.subspan(4 + positions_len_, n_atoms_); }
  std::size_t section_count() const { return n_sections_; }

  // Whether every section the count announces has been read.
  bool done() const { return read_ == n_sections_; }
  // Bytes from the start of the next section to the record's end.
  std::size_t remaining() const { return record_.size() - at_; }
  // The next section; with `check_key` its key must be UTF-8. REQUIRES: !done().
  std::expected<SoaRawSection, SoaFault> next(bool check_key);

  std::string_view text(std::size_t offset, std::size_t len) const {
    return {reinterpret_cast<const char*>(record_.data() + offset), len};
  }

 private:
  explicit SoaSectionWalker(ByteSpan record) : record_(record) {}

  ByteSpan record_;
  std::size_t n_atoms_ = 0;
  std::size_t positions_len_ = 0;
  std::size_t n_sections_ = 0;
  std::size_t read_ = 0;
  std::size_t at_ = 0;
};

}  // namespace corvelin::storage
