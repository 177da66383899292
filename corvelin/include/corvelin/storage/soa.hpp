// The SOA record: the stored form of one molecule, its one writer and its one section walk,
// and the record-format rules.
//
// Layout, little-endian, no magic and no positions type inside:
//   u32 n_atoms | n x s position bytes | n atomic numbers | u16 section count | sections
// where s is 12 (positions type 4, f32) or 24 (positions type 7, f64), and each section is
//   u8 kind | u8 key length k | k key bytes | u8 type tag | u32 payload length p | p bytes.
// A record is 6 + n x s + n + sum(7 + k + p) bytes.
//
// The builtin fields are one table (kBuiltinFields) that the writers, the views, the schema
// derivation and the batch columns iterate. Records are written by one builder from their
// parts (build_soa_record_unchecked over SoaRecordParts): a Molecule (MoleculeRecords) and a
// stacked batch give their records as parts. Every reader of a record (the schema derivation,
// the record views, the borrowed parse) walks it with SoaSectionWalker and names the piece
// that does not fit in its own words (SoaFaultTexts).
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

// ---- The builtin fields ----

// The builtin fields, in schema order: the order of a record view's schema, of a stacked
// batch's schema and of layout comparison.
enum class Builtin : std::uint8_t { Energy, Forces, Charges, Velocities, Cell, Stress, Pbc, Name };
inline constexpr std::size_t kBuiltinCount = 8;

// What a builtin field's payload holds.
enum class BuiltinForm : std::uint8_t {
  kScalar,       // one float (energy)
  kAtomScalars,  // one float per atom (charges)
  kAtomVec3,     // one 3-vector per atom (forces, velocities)
  kMat3,         // a 3x3 matrix, row by row (cell, stress)
  kPbc,          // three bytes, 0 or 1 each
  kText,         // UTF-8 text (name)
};

// The precision that record format 2 requires of a builtin field.
enum class Format2Precision : std::uint8_t { kAny, kF32, kF64 };

struct BuiltinFieldInfo {
  std::string_view key;
  BuiltinForm form;
  TypeTag f32_tag;  // the tag of the single-precision form (name and pbc: their one tag)
  TypeTag f64_tag;  // the tag of the double-precision form
  bool per_atom;
  Format2Precision format2;
};

// The one table of builtin fields, indexed by Builtin.
inline constexpr std::array<BuiltinFieldInfo, kBuiltinCount> kBuiltinFields = {{
    {"energy", BuiltinForm::kScalar, kTagF32, kTagF64, false, Format2Precision::kF64},
    {"forces", BuiltinForm::kAtomVec3, kTagVec3F32, kTagVec3F64, true, Format2Precision::kF32},
    {"charges", BuiltinForm::kAtomScalars, kTagF32Array, kTagF64Array, true,
     Format2Precision::kF64},
    {"velocities", BuiltinForm::kAtomVec3, kTagVec3F32, kTagVec3F64, true, Format2Precision::kF32},
    {"cell", BuiltinForm::kMat3, kTagMat3F32, kTagMat3F64, false, Format2Precision::kF64},
    {"stress", BuiltinForm::kMat3, kTagMat3F32, kTagMat3F64, false, Format2Precision::kF64},
    {"pbc", BuiltinForm::kPbc, kTagPbc, kTagPbc, false, Format2Precision::kAny},
    {"name", BuiltinForm::kText, kTagString, kTagString, false, Format2Precision::kAny},
}};

// The order of the builtin sections in a record: charges, cell, energy, forces, name, pbc,
// stress, velocities. (The schema lock orders sections by key bytes, which puts cell first.)
inline constexpr std::array<Builtin, kBuiltinCount> kBuiltinRecordOrder = {
    Builtin::Charges, Builtin::Cell, Builtin::Energy, Builtin::Forces,
    Builtin::Name,    Builtin::Pbc,  Builtin::Stress, Builtin::Velocities};

// Every builtin in schema order, for range-for loops.
inline constexpr std::array<Builtin, kBuiltinCount> kBuiltinSchemaOrder = {
    Builtin::Energy, Builtin::Forces, Builtin::Charges, Builtin::Velocities,
    Builtin::Cell,   Builtin::Stress, Builtin::Pbc,     Builtin::Name};

constexpr const BuiltinFieldInfo& builtin_info(Builtin b) {
  return kBuiltinFields[static_cast<std::size_t>(b)];
}
constexpr std::string_view builtin_key(Builtin b) { return builtin_info(b).key; }

// The builtin field whose key is `key` (exact bytes), or nothing.
constexpr std::optional<Builtin> builtin_of_key(std::string_view key) {
  for (const Builtin b : kBuiltinSchemaOrder) {
    if (builtin_key(b) == key) return b;
  }
  return std::nullopt;
}

// Calls fn(builtin, member) for every builtin field of `molecule` (a Molecule, const or not),
// in record order (kBuiltinRecordOrder), with the molecule's optional member of that field: the
// one place that names the members of the builtin fields.
template <class M, class F>
constexpr void for_each_builtin_member(M& molecule, F&& fn) {
  fn(Builtin::Charges, molecule.charges);
  fn(Builtin::Cell, molecule.cell);
  fn(Builtin::Energy, molecule.energy);
  fn(Builtin::Forces, molecule.forces);
  fn(Builtin::Name, molecule.name);
  fn(Builtin::Pbc, molecule.pbc);
  fn(Builtin::Stress, molecule.stress);
  fn(Builtin::Velocities, molecule.velocities);
}

namespace detail {
// Stands in for a molecule: one member per builtin field, by its name.
struct BuiltinMemberProbe {
  int charges, cell, energy, forces, name, pbc, stress, velocities;
};
// Whether for_each_builtin_member visits the fields in kBuiltinRecordOrder.
constexpr bool builtin_orders_agree() {
  BuiltinMemberProbe probe{};
  std::size_t at = 0;
  bool same = true;
  for_each_builtin_member(probe, [&](Builtin b, int&) {
    same = same && at < kBuiltinCount && kBuiltinRecordOrder[at++] == b;
  });
  return same && at == kBuiltinCount;
}
}  // namespace detail
static_assert(detail::builtin_orders_agree(),
              "for_each_builtin_member and kBuiltinRecordOrder must list the builtins alike");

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
  TypeTag type_tag = 0;
  ByteSpan payload;
  Builtin field = Builtin::Energy;  // the field whose key `key` is
};

// Whether `record_format` accepts the builtin `field` stored with `type_tag`: format 2 takes
// only the precision its table entry requires ("record format 2 does not support float32
// cell", ...), format 3 any.
Status validate_builtin_type_tag_for_record_format(std::uint32_t record_format, Builtin field,
                                                   TypeTag type_tag);

// The present builtin fields in record order (kBuiltinRecordOrder).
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
  TypeTag type_tag = 0;
};

// The builtin fields of one molecule as ready payloads, all borrowed, by Builtin; each may be
// absent. `name` is written with type tag 2 and `pbc` (three bytes, 0 or 1 each) with type tag
// 9, whatever tag they are given.
struct BuiltinPayloads {
  std::array<std::optional<TaggedPayload>, kBuiltinCount> fields;

  std::optional<TaggedPayload>& operator[](Builtin b) {
    return fields[static_cast<std::size_t>(b)];
  }
  const std::optional<TaggedPayload>& operator[](Builtin b) const {
    return fields[static_cast<std::size_t>(b)];
  }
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

// Appends one section to a growing record buffer; refuses a key or payload too long for its
// length field (validate_section_limits) and then appends nothing.
Status write_soa_section_raw(Bytes& buffer, SectionKind kind, std::string_view key,
                             TypeTag type_tag, ByteSpan payload);

// The exact size of the record of `parts`. Checks, first failure first: the positions type
// ("Unsupported positions type tag {}"), the positions length ("positions payload length ({})
// is not a multiple of {}"), the atomic numbers ("Atomic numbers length ({}) doesn't match
// atom count ({})"), the atom count, the section count ("Too many SOA sections"), the number of
// custom heads (none, or one per custom section), then the limits of every section in writing
// order. Payloads are not checked against their tags, kinds, keys or any schema. Every failure
// is Error::InvalidData.
Result<std::size_t> soa_record_size(const SoaRecordParts& parts);

// The raw record builder: the record of `parts`, allocated once at its exact final size, after
// every check of soa_record_size.
Result<Bytes> build_soa_record_unchecked(const SoaRecordParts& parts);

// The same record written into a caller's place (records side by side in one buffer): fails as
// soa_record_size does, and when the record's size is not out.size(); nothing is written then.
Status build_soa_record_unchecked(const SoaRecordParts& parts, std::span<std::uint8_t> out);

// The parts of one record and the storage they may borrow: its custom sections, its tensor
// heads and its pbc bytes. A thread keeps one for many records; its capacity is reused (trim
// after use).
struct PartsScratch {
  SoaRecordParts parts;
  std::vector<SoaSectionRef> custom;
  std::vector<ByteSpan> heads;
  Bytes head_bytes;
  std::array<std::uint8_t, 3> pbc{};
  // Gives back what is above kScratchKeepBytes.
  void trim();
};

// A list of records given as the writer's parts: the molecules of add_molecules, the stacked
// arrays of a batch.
class RecordPartsList {
 public:
  virtual ~RecordPartsList() = default;
  virtual std::size_t size() const = 0;
  // The parts of record i into scratch.parts, after the checks the list makes before the
  // writer's (a molecule's record format and values). They borrow from the list and from
  // `scratch`.
  virtual Status parts(std::size_t i, PartsScratch& scratch) const = 0;
  virtual std::uint64_t n_atoms(std::size_t i) const = 0;
  // Every record has the first one's size and passes its checks: only the first is sized.
  virtual bool uniform() const { return false; }
};

// The molecule's SOA record, allocated once at its exact final size. Sections: the present
// builtins in record order, then atom-scope properties (kind 1) and molecule-scope
// properties (kind 2), each sorted by key bytes.
Result<Bytes> serialize_molecule_soa(const Molecule& molecule, std::uint32_t record_format);

// The writer's parts of the molecule's record into scratch.parts, after its record-format
// check and value checks (tensor rules) in writing order; they borrow from the molecule and
// from `scratch`.
Status molecule_record_parts(const Molecule& molecule, std::uint32_t record_format,
                             PartsScratch& scratch);

// Molecules as a list of record parts under one record format.
class MoleculeRecords final : public RecordPartsList {
 public:
  // REQUIRES: the molecules outlive this list and stay unchanged.
  MoleculeRecords(std::span<const Molecule* const> molecules, std::uint32_t record_format)
      : molecules_(molecules), record_format_(record_format) {}
  std::size_t size() const override { return molecules_.size(); }
  Status parts(std::size_t i, PartsScratch& scratch) const override {
    return molecule_record_parts(*molecules_[i], record_format_, scratch);
  }
  std::uint64_t n_atoms(std::size_t i) const override { return molecules_[i]->n_atoms(); }

 private:
  std::span<const Molecule* const> molecules_;
  std::uint32_t record_format_;
};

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

inline constexpr std::size_t kSoaFaultCount = 15;

// The words a reader of records gives the faults of the walk, by SoaFault. The three readers
// (the record view's parse, the borrowed parse of flat retrieval, the schema derivation) word
// the same fault differently on purpose, and files and callers match each reader's texts.
struct SoaFaultTexts {
  std::array<std::string_view, kSoaFaultCount> text;
  // A section with fewer than kSectionHeadBytes left is reported with the text of kSectionKind,
  // whatever piece the walk found missing.
  bool whole_section_head = false;
};
extern const SoaFaultTexts kViewParseFaults;
extern const SoaFaultTexts kFastParseFaults;
extern const SoaFaultTexts kRecordSchemaFaults;

// The text of `fault` in the words of `texts`; `remaining` is what was left of the record at
// the start of the section being read (unused for the head's faults).
std::string_view soa_fault_text(const SoaFaultTexts& texts, SoaFault fault,
                                std::size_t remaining = 0);

// One section where it lies in the record, as the walk found it: offsets from the record's
// start. A record view keeps its custom sections so and decodes their keys only on request.
struct LazySection {
  std::size_t key_offset = 0;
  std::size_t payload_offset = 0;
  std::size_t payload_len = 0;
  SectionKind kind = 0;
  std::uint8_t key_len = 0;
  TypeTag type_tag = 0;
  friend bool operator==(const LazySection&, const LazySection&) = default;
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
  std::expected<LazySection, SoaFault> next(bool check_key);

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
