// The SOA record: the stored form of one molecule, its writer, and the record-format rules.
//
// Layout, little-endian, no magic and no positions type inside:
//   u32 n_atoms | n x s position bytes | n atomic numbers | u16 section count | sections
// where s is 12 (positions type 4, f32) or 24 (positions type 7, f64), and each section is
//   u8 kind | u8 key length k | k key bytes | u8 type tag | u32 payload length p | p bytes.
// A record is 6 + n x s + n + sum(7 + k + p) bytes.
//
// Pure functions of their inputs; safe to call from any number of threads at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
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

// The positions type of a molecule's own positions: 4 (f32) or 7 (f64).
TypeTag molecule_positions_type(const Molecule& molecule);

// Bytes per atom of a positions type: 12 for 4, 24 for 7, 0 for any other tag.
std::size_t positions_stride(TypeTag positions_type);

// One present builtin field as a ready section: key, type tag of its precision, and its
// payload bytes, borrowed from the molecule (valid while the molecule is alive and unchanged).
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
BuiltinSections builtin_sections(const Molecule& molecule);

// Refuses a molecule with more atoms than n_atoms can count.
Status validate_atom_count(std::size_t n_atoms);

// Refuses a key of 256 bytes or more ("Section key '{}' is too long") and then a payload of
// 4294967296 bytes or more ("Section '{}' payload is too large").
Status validate_section_limits(std::string_view key, std::size_t payload_len);

// Appends one section to `out`; refuses a key or payload too long for its length field and
// then appends nothing.
Status write_section(Bytes& out, SectionKind kind, std::string_view key, TypeTag tag,
                     ByteSpan payload);

// The positions type a database of `record_format` uses, given the one it stores (if any).
// Format 3 returns a present value unchecked; callers refuse values other than 4 and 7.
Result<TypeTag> resolve_positions_type(std::uint32_t record_format,
                                       std::optional<TypeTag> positions_type);

// Whether `record_format` can hold the molecule's positions and builtin precisions.
Status validate_record_format_compat(const Molecule& molecule, std::uint32_t record_format);

// 2 when the molecule fits record format 2, else 3.
std::uint32_t minimum_record_format_for_molecule(const Molecule& molecule);

// The molecule's SOA record, allocated once at its exact final size. Sections: the present
// builtins in stored order, then atom-scope properties (kind 1) and molecule-scope
// properties (kind 2), each sorted by key bytes.
Result<Bytes> serialize_molecule_soa(const Molecule& molecule, std::uint32_t record_format);

}  // namespace corvelin::storage
