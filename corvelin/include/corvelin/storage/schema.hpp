// The schema lock of a database: for every section (kind, key) the locked type tag, per-atom
// flag, element size and slot size, plus the positions type. Holds its derivation from a
// molecule or a stored record, the merge, the record-format check, the list form handed in
// with pre-encoded records, and the schema blob (its stored form).
//
// Schema blob, little-endian:
//   u32 version (1) | u8 positions type (4, 7, or 255 for none) | u32 entry count | entries
// and one entry, 13 + k bytes:
//   u8 kind | u8 type tag | u8 per_atom (0 or 1) | u16 key length k | u32 elem_bytes |
//   u32 slot_bytes | k key bytes
//
// All functions are pure or change only the lock they are given; distinct locks may be used
// from any number of threads at once.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvelin/bytes.hpp"
#include "corvelin/error.hpp"
#include "corvelin/molecule.hpp"
#include "corvelin/storage/dtypes.hpp"

namespace corvelin::storage {

// The locked description of one section. Two entries are equal when all fields are equal.
struct SchemaEntry {
  TypeTag type_tag = 0;
  bool per_atom = false;
  std::size_t elem_bytes = 0;  // element size of the type tag
  // Molecule-scope fixed-size section: its payload length; per-atom fixed-size: bytes per
  // atom; text, null and tensor sections: 0.
  std::size_t slot_bytes = 0;

  friend bool operator==(const SchemaEntry&, const SchemaEntry&) = default;
  // "SchemaEntry { type_tag: 4, per_atom: true, elem_bytes: 12, slot_bytes: 12 }"
  std::string to_string() const;
};

// The map key of a schema entry. Ordered by kind, then by key bytes as unsigned values, the
// shorter key first when one is a prefix of the other.
struct SectionId {
  SectionKind kind = 0;
  std::string key;
  friend auto operator<=>(const SectionId&, const SectionId&) = default;
};

using SchemaSections = std::map<SectionId, SchemaEntry>;

struct SchemaLock {
  SchemaSections sections;
  std::optional<TypeTag> positions_type;  // 4 or 7 once known
  friend bool operator==(const SchemaLock&, const SchemaLock&) = default;
};

// One section of the list form, with the meanings of the SchemaEntry fields.
struct DatabaseSchemaSection {
  std::string key;
  SectionKind kind = 0;
  TypeTag type_tag = 0;
  bool per_atom = false;
  std::size_t elem_bytes = 0;
  std::size_t slot_bytes = 0;
  friend bool operator==(const DatabaseSchemaSection&, const DatabaseSchemaSection&) = default;
};

// A schema in list form: handed in with pre-encoded records, returned by schema_info.
struct DatabaseSchema {
  std::vector<DatabaseSchemaSection> sections;
  std::optional<TypeTag> positions_type;
  friend bool operator==(const DatabaseSchema&, const DatabaseSchema&) = default;
};

// Which of the three derivations of a section's schema. They exist on purpose and differ in
// what they check and in their texts:
// - kLock: the schema lock's own (schema_entry): refuses what a database cannot lock, such as
//   a per-atom text with a payload or a per-atom tensor whose first dimension is not the atom
//   count. Failures are Error::InvalidData.
// - kViewAppend: the schema a record view hands in with its record bytes, stored unchanged
//   (database_schema_section): sizes only, text, null and tensor payloads are not examined.
//   Failures are Error::Decode (raised with their bare text).
// - kFlat: the schema of flat retrieval's first record (section_schema_from_ref): also checks
//   what flat retrieval copies into its buffers (text encoding, null payloads, array lengths,
//   tensor heads), takes unknown tags at molecule scope as opaque, and refuses per-atom text.
//   Failures are Error::InvalidData.
enum class SchemaDerivation : std::uint8_t { kLock, kViewAppend, kFlat };

// The entry of one section of a record of `n_atoms` atoms under `derivation`. `payload` is
// needed only for tensor tags (its head gives the shape); other tags use `payload_len` alone,
// except that kFlat also reads a text payload.
Result<SchemaEntry> derive_section_entry(SchemaDerivation derivation, SectionKind kind,
                                         std::string_view key, TypeTag type_tag,
                                         std::size_t payload_len, std::optional<ByteSpan> payload,
                                         std::size_t n_atoms);

// The lock's entry of one section of a molecule with `n_atoms` atoms (kLock).
Result<SchemaEntry> schema_entry(SectionKind kind, std::string_view key, TypeTag type_tag,
                                 std::size_t payload_len, std::optional<ByteSpan> payload,
                                 std::size_t n_atoms);

// A per-atom tensor needs rank 1 or more and a first dimension equal to the atom count.
Status check_atom_tensor_shape(std::string_view key, std::span<const std::size_t> shape,
                               std::size_t n_atoms);

// Derives the entry and stores it under (kind, key), replacing any entry there. On error the
// map is unchanged.
Status insert_schema_entry(SchemaSections& sections, SectionKind kind, std::string_view key,
                           TypeTag type_tag, std::size_t payload_len,
                           std::optional<ByteSpan> payload, std::size_t n_atoms);

// One entry of a schema in lock order, its key borrowed.
struct LayoutEntry {
  SectionKind kind = 0;
  std::string_view key;
  SchemaEntry entry;
  friend bool operator==(const LayoutEntry&, const LayoutEntry&) = default;
};

// The schema of one molecule without a map: its entries in lock order (kind, then key bytes)
// with keys borrowed from the molecule, and its positions type. Two molecules of one layout
// give equal values.
struct SchemaLayout {
  std::vector<LayoutEntry> entries;
  TypeTag positions_type = kTagVec3F32;
  friend bool operator==(const SchemaLayout&, const SchemaLayout&) = default;
};

// The layout of `molecule` into `out` (whose capacity is reused), with the checks and texts of
// schema_from_molecule. REQUIRES: the molecule outlives `out`'s keys.
Status molecule_schema_layout(const Molecule& molecule, SchemaLayout& out);

// The lock of one molecule: builtin fields, then atom- and molecule-scope properties; checks
// per-atom counts, tensor rules and keys present in both scopes.
Result<SchemaLock> schema_from_molecule(const Molecule& molecule);

// The lock of one stored SOA record of a database with `record_format` and the given
// positions type (resolved as resolve_positions_type does). Every length and offset is
// checked against the record's end before use; bytes after the last section are ignored.
Result<SchemaLock> record_schema(ByteSpan record, std::uint32_t record_format,
                                 std::optional<TypeTag> positions_type);

// Merges `layout` into `target` in place, entry by entry in lock order, as merge_schema_lock.
Status merge_schema_layout(SchemaLock& target, const SchemaLayout& layout);

// Whether merging `incoming` into `lock` would leave it unchanged: the same positions type
// (or none incoming) and every incoming entry already there, equal.
bool lock_covers(const SchemaLock& lock, const SchemaLock& incoming);

// Merges `incoming` into `target` in place. On failure `target` keeps the positions type and
// the entries added before the conflicting one: merge into a copy to keep a lock unchanged.
Status merge_schema_lock(SchemaLock& target, const SchemaLock& incoming);

// Whether every builtin entry and the positions type of `lock` fit `record_format`.
Status validate_schema_lock_for_record_format(std::uint32_t record_format, const SchemaLock& lock);

// The list form of a lock: one section per entry in map order, and its positions type.
DatabaseSchema schema_lock_to_database_schema(const SchemaLock& lock);

// The lock of a list form, unvalidated; of several sections with the same kind and key the
// last one wins.
SchemaLock schema_lock_from_database_schema(const DatabaseSchema& schema);

inline constexpr std::uint32_t kSchemaBlobVersion = 1;
inline constexpr std::size_t kSchemaBlobHeadBytes = 9;
inline constexpr std::size_t kSchemaBlobEntryHeadBytes = 13;
inline constexpr std::uint8_t kSchemaNoPositionsType = 255;

// The schema blob of a lock, allocated once at its exact size.
Result<Bytes> encode_schema_lock(const SchemaLock& lock);

// The lock stored in a schema blob.
Result<SchemaLock> decode_schema_lock(ByteSpan blob);

}  // namespace corvelin::storage
