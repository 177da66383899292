// Record views: the lazy form of one stored molecule, its decoders and its schemas.
//
// SoaContext fixes how a database's records are read (positions stride and type).
// SoaMoleculeView parses one record's structure once and remembers where every field lies;
// values are decoded only on request (materialize, the decoders below). parse_mol_fast_soa
// and section_schema_from_ref serve flat retrieval, which reads many records without views.
// Every parse here walks the record with the one section walk of soa.hpp.
//
// Failures are engine Errors: a structural parse fails with InvalidData, a value that cannot
// be decoded with Decode (displayed as its bare text). A view is immutable after construction:
// any number of threads may read one, and it may be moved between threads. All functions are
// pure.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "corvelin/bytes.hpp"
#include "corvelin/error.hpp"
#include "corvelin/molecule.hpp"
#include "corvelin/storage/dtypes.hpp"
#include "corvelin/storage/schema.hpp"
#include "corvelin/storage/shared_mmap_bytes.hpp"
#include "corvelin/storage/soa.hpp"

namespace corvelin::storage {

class AtomDatabase;

// The decoding parameters of one database: (12, 4) or (24, 7).
struct SoaContext {
  std::size_t positions_stride = 12;
  TypeTag positions_type = kTagVec3F32;

  // From a record format and the schema lock's optional positions type: format 2 gives
  // (12, 4) without looking at the positions type; format 3 needs positions type 4 or 7.
  static Result<SoaContext> for_record_format(std::uint32_t record_format,
                                              std::optional<TypeTag> positions_type);
  // The context of an open database: its record format and its lock's positions type.
  static Result<SoaContext> from_database(const AtomDatabase& database);
};

// The bytes behind a view: a buffer the view owns, or a shared range of a records map that
// stays mapped while the view lives. Both read as one contiguous slice.
class SoaBytes {
 public:
  using Owned = Bytes;
  using Shared = SharedMmapBytes;

  explicit SoaBytes(Owned owned) : value_(std::move(owned)) {}
  explicit SoaBytes(Shared shared) : value_(std::move(shared)) {}

  // The record bytes; valid while this SoaBytes lives (and is not moved from).
  ByteSpan as_slice() const;
  bool is_shared() const { return std::holds_alternative<Shared>(value_); }

 private:
  std::variant<Owned, Shared> value_;
};

// Where a builtin section's payload lies in the record.
struct SectionSpan {
  std::size_t offset = 0;
  std::size_t len = 0;
  TypeTag type_tag = 0;
  friend bool operator==(const SectionSpan&, const SectionSpan&) = default;
};

class SoaMoleculeView {
 public:
  // Parses the structure of the record in `bytes`; nothing is decoded or validated beyond the
  // bounds of each piece. On failure the bytes are released with the error (InvalidData).
  static Result<SoaMoleculeView> from_storage(SoaBytes bytes, std::size_t positions_stride,
                                              TypeTag positions_type);
  // from_storage over an owned buffer with the context's stride and positions type.
  static Result<SoaMoleculeView> from_bytes(Bytes record, const SoaContext& context);

  // The whole record (for storing the record bytes unchanged).
  ByteSpan bytes() const { return bytes_.as_slice(); }
  // Whether the bytes are a shared range of a records map.
  bool is_shared() const { return bytes_.is_shared(); }

  std::size_t n_atoms() const { return n_atoms_; }
  TypeTag positions_type() const { return positions_type_; }
  ByteSpan positions() const { return bytes().subspan(4, positions_len_); }
  ByteSpan atomic_numbers() const { return bytes().subspan(4 + positions_len_, n_atoms_); }

  // The builtin slot of a field (the last kind-0 section with its key).
  const std::optional<SectionSpan>& slot(Builtin b) const {
    return slots_[static_cast<std::size_t>(b)];
  }
  const std::vector<LazySection>& custom_sections() const { return custom_sections_; }

  // The payload of a builtin slot. REQUIRES: the span is one of this view's slots.
  ByteSpan builtin_payload(const SectionSpan& span) const {
    return bytes().subspan(span.offset, span.len);
  }
  // REQUIRES: `section` is one of this view's custom sections.
  ByteSpan section_payload(const LazySection& section) const {
    return bytes().subspan(section.payload_offset, section.payload_len);
  }
  // The key text, checked as UTF-8 now: "Invalid UTF-8 in section key".
  // REQUIRES: `section` is one of this view's custom sections.
  Result<std::string_view> lazy_section_key(const LazySection& section) const;
  // The first custom section of `kind` whose key is `key`; keys of that kind are decoded in
  // record order, and one that is not UTF-8 ends the search with its error.
  Result<std::optional<LazySection>> find_custom_section(SectionKind kind,
                                                         std::string_view key) const;

  // Periodic flags (each byte non-zero); "Invalid pbc payload length" unless 3 bytes.
  Result<std::optional<std::array<bool, 3>>> pbc() const;
  // The energy widened to f64 (tag 0 or 11).
  Result<std::optional<double>> energy() const;
  // Atom i with single-precision coordinates, or nothing when i >= n_atoms.
  Result<std::optional<Atom>> atom_at(std::size_t i) const;

  // Whether both views have the same layout (builtin spans, custom kinds, tags, lengths, keys).
  Result<bool> same_schema_as(const SoaMoleculeView& other) const;

  // The whole record decoded into an owned molecule.
  Result<Molecule> materialize() const;

  // The schema of this record for the storage engine: the present builtin sections (energy,
  // forces, charges, velocities, cell, stress, pbc, name), then the custom sections in record
  // order, and the positions type.
  Result<DatabaseSchema> database_schema() const;

 private:
  explicit SoaMoleculeView(SoaBytes bytes) : bytes_(std::move(bytes)) {}

  SoaBytes bytes_;
  std::array<std::optional<SectionSpan>, kBuiltinCount> slots_;  // by Builtin
  std::vector<LazySection> custom_sections_;
  std::size_t n_atoms_ = 0;
  std::size_t positions_len_ = 0;
  TypeTag positions_type_ = kTagVec3F32;
};

// ---- Decoders: stored payloads as values of the molecule model ----
// Every value is read element by element as little-endian from unaligned payload bytes, and
// every length is checked against its type before the first element is read. Failures are
// Decode errors, except the tensor rules, which are InvalidData.

// Builtin 3-vector arrays: tag 4 (f32) or 7 (f64). `field` names the field in messages.
Result<Vec3Data> py_decode_vec3_data(ByteSpan payload, TypeTag type_tag, std::string_view field);
// Builtin 3x3 matrices: tag 10 (f64, 72 bytes) or 12 (f32, 36 bytes).
Result<Mat3Data> py_decode_mat3_data(ByteSpan payload, TypeTag type_tag, std::string_view field);
// The builtin energy: tag 0 (8 bytes) or 11 (4 bytes), in its stored precision.
Result<FloatScalarData> decode_energy_payload(ByteSpan payload, TypeTag type_tag);
// One custom-section payload as a property value.
Result<PropertyValue> decode_property_value(TypeTag type_tag, ByteSpan payload);

// ---- Schemas of stored records ----

// The schema section a view hands in with its record bytes: sizes only (Decode errors).
Result<DatabaseSchemaSection> database_schema_section(SectionKind kind, std::string_view key,
                                                      TypeTag type_tag, std::size_t payload_len,
                                                      std::size_t n_atoms);

// One record parsed without copying; valid as long as the record bytes are.
struct SoaRecordRef {
  std::vector<SoaSectionRef> sections;  // record order, builtin sections included
  ByteSpan positions;
  ByteSpan atomic_numbers;
  std::size_t n_atoms = 0;
};

// The derived schema of one section of a record: one type with the list form's section.
using SectionSchema = DatabaseSchemaSection;

// Parses `record` with positions of `positions_stride` bytes per atom, borrowing every piece;
// every key is checked as UTF-8.
Result<SoaRecordRef> parse_mol_fast_soa(ByteSpan record, std::size_t positions_stride);
// parse_mol_fast_soa into `out`, whose section list keeps its capacity from one record to the
// next, so that a loop over many records allocates nothing. On failure `out` holds a partial
// parse that must not be used.
Status parse_mol_fast_soa_into(ByteSpan record, std::size_t positions_stride, SoaRecordRef& out);
// The schema of `section` in a record of `n_atoms` atoms, with the checks flat retrieval needs.
Result<SectionSchema> section_schema_from_ref(const SoaSectionRef& section, std::size_t n_atoms);

}  // namespace corvelin::storage
