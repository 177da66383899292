#include "corvelin/storage/soa.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace corvelin::storage {
namespace {

// Positions, vectors and matrices are written by block copy: their in-memory layout is the
// stored layout (x, y, z per element; matrices row by row) on the little-endian target.
static_assert(sizeof(Vec3F32) == 12 && sizeof(Vec3F64) == 24);
static_assert(sizeof(Mat3F32) == 36 && sizeof(Mat3F64) == 72);

template <class T>
ByteSpan bytes_of(const std::vector<T>& values) {
  return {reinterpret_cast<const std::uint8_t*>(values.data()), values.size() * sizeof(T)};
}

template <class T>
ByteSpan bytes_of_value(const T& value) {
  return {reinterpret_cast<const std::uint8_t*>(&value), sizeof(T)};
}

// The three pbc bytes for every combination of flags (bit i set when flag i is true).
constexpr std::uint8_t kPbcBytes[8][3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0},
                                          {0, 0, 1}, {1, 0, 1}, {0, 1, 1}, {1, 1, 1}};

// Tags by variant index 0 (single) and 1 (double) precision.
constexpr TypeTag kVec3Tags[2] = {kTagVec3F32, kTagVec3F64};
constexpr TypeTag kMat3Tags[2] = {kTagMat3F32, kTagMat3F64};
constexpr TypeTag kScalarTags[2] = {kTagF32, kTagF64};
constexpr TypeTag kArrayTags[2] = {kTagF32Array, kTagF64Array};

TaggedPayload vec3_payload(const Vec3Data& data) {
  return {std::visit([](const auto& list) { return bytes_of(list); }, data),
          kVec3Tags[data.index()]};
}

TaggedPayload mat3_payload(const Mat3Data& data) {
  return {std::visit([](const auto& m) { return bytes_of_value(m); }, data),
          kMat3Tags[data.index()]};
}

template <class Writer>
void write_section_head(Writer& w, SectionKind kind, std::string_view key, TypeTag tag,
                        std::size_t payload_len) {
  w.u8(kind);
  w.u8(static_cast<std::uint8_t>(key.size()));
  w.text(key);
  w.u8(tag);
  w.u32(static_cast<std::uint32_t>(payload_len));
}

std::size_t section_size(std::string_view key, std::size_t payload_len) {
  return kSectionHeadBytes + key.size() + payload_len;
}

ByteSpan as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

TypeTag molecule_positions_type(const Molecule& molecule) {
  return kVec3Tags[molecule.positions.index()];
}

std::size_t positions_stride(TypeTag positions_type) {
  if (positions_type == kTagVec3F32) return 12;
  if (positions_type == kTagVec3F64) return 24;
  return 0;
}

Error unsupported_positions_type(TypeTag tag) {
  return Error::invalid_data("Unsupported positions type tag " + std::to_string(tag));
}

Result<TypeTag> resolve_positions_type(std::uint32_t record_format,
                                       std::optional<TypeTag> positions_type) {
  if (record_format == kRecordFormat2) {
    if (positions_type == kTagVec3F64) {
      return invalid_data("record format 2 does not support float64 positions");
    }
    return kTagVec3F32;
  }
  if (record_format == kRecordFormat3) {
    if (!positions_type) return invalid_data("Missing positions dtype for record format 3");
    return *positions_type;
  }
  return std::unexpected(unsupported_record_format(record_format));
}

Result<TypeTag> resolve_supported_positions_type(std::uint32_t record_format,
                                                 std::optional<TypeTag> positions_type) {
  CORVELIN_ASSIGN_OR_RETURN(const TypeTag tag,
                            resolve_positions_type(record_format, positions_type));
  if (positions_stride(tag) == 0) return std::unexpected(unsupported_positions_type(tag));
  return tag;
}

BuiltinSections builtin_sections(const BuiltinPayloads& p) {
  BuiltinSections out;
  auto add = [&](std::string_view key, const std::optional<TaggedPayload>& field) {
    if (field) out.items[out.count++] = {key, field->tag, field->bytes};
  };
  add("charges", p.charges);
  add("cell", p.cell);
  add("energy", p.energy);
  add("forces", p.forces);
  if (p.name) out.items[out.count++] = {"name", kTagString, *p.name};
  if (p.pbc) out.items[out.count++] = {"pbc", kTagPbc, *p.pbc};
  add("stress", p.stress);
  add("velocities", p.velocities);
  return out;
}

BuiltinSections builtin_sections(const Molecule& m) {
  BuiltinSections out;
  auto add = [&](std::string_view key, TaggedPayload p) {
    out.items[out.count++] = {key, p.tag, p.bytes};
  };
  if (m.charges) {
    add("charges", {std::visit([](const auto& list) { return bytes_of(list); }, *m.charges),
                    kArrayTags[m.charges->index()]});
  }
  if (m.cell) add("cell", mat3_payload(*m.cell));
  if (m.energy) {
    add("energy", {std::visit([](const auto& v) { return bytes_of_value(v); }, *m.energy),
                   kScalarTags[m.energy->index()]});
  }
  if (m.forces) add("forces", vec3_payload(*m.forces));
  if (m.name) add("name", {as_bytes(*m.name), kTagString});
  if (m.pbc) {
    const auto& p = *m.pbc;
    add("pbc", {kPbcBytes[(p[0] ? 1 : 0) | (p[1] ? 2 : 0) | (p[2] ? 4 : 0)], kTagPbc});
  }
  if (m.stress) add("stress", mat3_payload(*m.stress));
  if (m.velocities) add("velocities", vec3_payload(*m.velocities));
  return out;
}

Status validate_atom_count(std::size_t n_atoms) {
  if (static_cast<std::uint64_t>(n_atoms) > kMaxRecordAtoms) {
    return invalid_data("Atom count " + std::to_string(n_atoms) +
                        " exceeds the record limit of 4294967295");
  }
  return {};
}

Status validate_section_limits(std::string_view key, std::size_t payload_len) {
  if (key.size() > kMaxSectionKeyBytes) {
    return invalid_data("Section key '" + std::string(key) + "' is too long");
  }
  if (static_cast<std::uint64_t>(payload_len) > kMaxSectionPayloadBytes) {
    return invalid_data("Section '" + std::string(key) + "' payload is too large");
  }
  return {};
}

Status write_section(Bytes& out, SectionKind kind, std::string_view key, TypeTag tag,
                     ByteSpan payload) {
  CORVELIN_RETURN_IF_ERROR(validate_section_limits(key, payload.size()));
  ByteWriter w(out);
  write_section_head(w, kind, key, tag, payload.size());
  w.bytes(payload);
  return {};
}

Status validate_record_format_compat(const Molecule& molecule, std::uint32_t record_format) {
  if (record_format == kRecordFormat3) return {};
  if (record_format != kRecordFormat2) {
    return std::unexpected(unsupported_record_format(record_format));
  }
  if (molecule_positions_type(molecule) == kTagVec3F64) {
    return invalid_data("record format 2 does not support float64 positions");
  }
  // name and pbc have one encoding only; every other builtin is checked in stored order.
  for (const BuiltinSection& s : builtin_sections(molecule)) {
    if (s.key == "name" || s.key == "pbc") continue;
    CORVELIN_RETURN_IF_ERROR(
        validate_builtin_type_tag_for_record_format(record_format, s.key, s.tag));
  }
  return {};
}

std::uint32_t minimum_record_format_for_molecule(const Molecule& molecule) {
  return validate_record_format_compat(molecule, kRecordFormat2) ? kRecordFormat2 : kRecordFormat3;
}

bool key_bytes_less(std::string_view a, std::string_view b) {
  const std::size_t common = std::min(a.size(), b.size());
  const int c = common == 0 ? 0 : std::memcmp(a.data(), b.data(), common);
  return c != 0 ? c < 0 : a.size() < b.size();
}

namespace {

std::size_t custom_payload_len(const SoaRecordParts& parts, std::size_t i) {
  const std::size_t head = parts.custom_heads.empty() ? 0 : parts.custom_heads[i].size();
  return head + parts.custom[i].payload.size();
}

}  // namespace

Result<std::size_t> soa_record_size(const SoaRecordParts& parts) {
  const std::size_t stride = positions_stride(parts.positions_type);
  if (stride == 0) return std::unexpected(unsupported_positions_type(parts.positions_type));
  if (parts.positions.size() % stride != 0) {
    return invalid_data("positions payload length (" + std::to_string(parts.positions.size()) +
                        ") is not a multiple of " + std::to_string(stride));
  }
  const std::size_t n = parts.positions.size() / stride;
  if (parts.atomic_numbers.size() != n) {
    return invalid_data(atomic_numbers_mismatch_message(parts.atomic_numbers.size(), n));
  }
  // n_atoms is a u32: refuse rather than write a truncated count.
  CORVELIN_RETURN_IF_ERROR(validate_atom_count(n));
  if (parts.builtins.count + parts.custom.size() > kMaxSections) {
    return invalid_data("Too many SOA sections");
  }
  if (!parts.custom_heads.empty() && parts.custom_heads.size() != parts.custom.size()) {
    return invalid_data("Record parts have " + std::to_string(parts.custom_heads.size()) +
                        " section heads for " + std::to_string(parts.custom.size()) +
                        " custom sections");
  }
  std::size_t size = kRecordHeadBytes + parts.positions.size() + n;
  for (const BuiltinSection& s : parts.builtins) {
    CORVELIN_RETURN_IF_ERROR(validate_section_limits(s.key, s.payload.size()));
    size += section_size(s.key, s.payload.size());
  }
  for (std::size_t i = 0; i < parts.custom.size(); ++i) {
    const std::size_t len = custom_payload_len(parts, i);
    CORVELIN_RETURN_IF_ERROR(validate_section_limits(parts.custom[i].key, len));
    size += section_size(parts.custom[i].key, len);
  }
  return size;
}

Result<Bytes> write_soa_record(const SoaRecordParts& parts) {
  CORVELIN_ASSIGN_OR_RETURN(const std::size_t size, soa_record_size(parts));
  Bytes out(size);
  write_soa_record_to(parts, out);
  assert(out.capacity() == size);
  return out;
}

void write_soa_record_to(const SoaRecordParts& parts, std::span<std::uint8_t> out) {
  SpanWriter w(out);
  w.u32(static_cast<std::uint32_t>(parts.atomic_numbers.size()));
  w.bytes(parts.positions);
  w.bytes(parts.atomic_numbers);
  w.u16(static_cast<std::uint16_t>(parts.builtins.count + parts.custom.size()));
  for (const BuiltinSection& s : parts.builtins) {
    write_section_head(w, kKindBuiltin, s.key, s.tag, s.payload.size());
    w.bytes(s.payload);
  }
  for (std::size_t i = 0; i < parts.custom.size(); ++i) {
    const SoaSectionRef& s = parts.custom[i];
    write_section_head(w, s.kind, s.key, s.type_tag, custom_payload_len(parts, i));
    if (!parts.custom_heads.empty()) w.bytes(parts.custom_heads[i]);
    w.bytes(s.payload);
  }
  assert(w.position() == out.size());
}

namespace {

// The values of a property as they follow its head: everything but a tensor's head.
ByteSpan property_values(const PropertyValue& value) {
  return std::visit(
      [](const auto& v) -> ByteSpan {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return {};
        } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, std::int64_t>) {
          return bytes_of_value(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return as_bytes(v);
        } else if constexpr (std::is_same_v<T, TensorData>) {
          return std::visit([](const auto& t) { return bytes_of(t.values); }, v);
        } else {
          return bytes_of(v);
        }
      },
      value);
}

// Appends one section per entry of `map` to `out`, sorted by key bytes.
void append_sorted(const PropertyMap& map, SectionKind kind, std::vector<SoaSectionRef>& out) {
  const auto first = static_cast<std::ptrdiff_t>(out.size());
  for (const auto& [key, value] : map) {
    out.push_back({key, property_values(value), kind, property_value_type_tag(value)});
  }
  std::sort(out.begin() + first, out.end(), [](const SoaSectionRef& a, const SoaSectionRef& b) {
    return key_bytes_less(a.key, b.key);
  });
}

const TensorData* tensor_of(const Molecule& m, const SoaSectionRef& section) {
  if (!is_tensor_tag(section.type_tag)) return nullptr;
  const PropertyMap& map = section.kind == kKindAtomProperty ? m.atom_properties : m.properties;
  return &std::get<TensorData>(map.find(std::string(section.key))->second);
}

// The custom sections of a molecule in stored order, with the heads of its tensors.
struct MoleculeCustomSections {
  std::vector<SoaSectionRef> sections;
  std::vector<ByteSpan> heads;  // empty when the molecule has no tensor
  Bytes head_bytes;             // the tensor heads, back to back
};

// The custom sections of `m` in writing order. The molecule's own checks run here in the
// writer's order (each tensor's rules just before its section's limits), so that a molecule
// with several faults reports the first one in writing order.
Result<MoleculeCustomSections> molecule_custom_sections(const Molecule& m,
                                                        const BuiltinSections& builtins) {
  MoleculeCustomSections out;
  out.sections.reserve(m.atom_properties.size() + m.properties.size());
  append_sorted(m.atom_properties, kKindAtomProperty, out.sections);
  append_sorted(m.properties, kKindMoleculeProperty, out.sections);

  for (const BuiltinSection& s : builtins) {
    CORVELIN_RETURN_IF_ERROR(validate_section_limits(s.key, s.payload.size()));
  }
  std::size_t head_len = 0;
  for (const SoaSectionRef& section : out.sections) {
    std::size_t len = section.payload.size();
    if (const TensorData* tensor = tensor_of(m, section)) {
      CORVELIN_RETURN_IF_ERROR(std::visit(
          [](const auto& t) { return validate_tensor_data_shape(t.shape, t.values.size()); },
          *tensor));
      const std::size_t head =
          std::visit([](const auto& t) { return 1 + 4 * t.shape.size(); }, *tensor);
      head_len += head;
      len += head;
    }
    CORVELIN_RETURN_IF_ERROR(validate_section_limits(section.key, len));
  }
  if (head_len == 0) return out;

  out.head_bytes.reserve(head_len);
  out.heads.reserve(out.sections.size());
  for (const SoaSectionRef& section : out.sections) {
    const std::size_t at = out.head_bytes.size();
    if (const TensorData* tensor = tensor_of(m, section)) {
      std::visit(
          [&](const auto& t) {
            ByteWriter w(out.head_bytes);
            w.u8(static_cast<std::uint8_t>(t.shape.size()));
            for (std::size_t d : t.shape) w.u32(static_cast<std::uint32_t>(d));
          },
          *tensor);
    }
    // The head buffer was reserved at its final size: earlier spans stay valid.
    out.heads.push_back(ByteSpan(out.head_bytes).subspan(at));
  }
  return out;
}

}  // namespace

namespace {

// A molecule's record parts with the custom sections they borrow. Movable: the parts point
// into the heap buffers of `custom`, which a move keeps in place.
struct MoleculeRecordParts {
  SoaRecordParts parts;
  MoleculeCustomSections custom;
};

// The parts of the molecule's record after every check of the writer, in its order.
Result<MoleculeRecordParts> molecule_record_parts(const Molecule& molecule,
                                                  std::uint32_t record_format) {
  CORVELIN_RETURN_IF_ERROR(validate_record_format_compat(molecule, record_format));
  const std::size_t n = molecule.n_atoms();
  // The head checks of the writer, in its order, before any property is looked at.
  if (molecule.atomic_numbers.size() != n) {
    return invalid_data(atomic_numbers_mismatch_message(molecule.atomic_numbers.size(), n));
  }
  CORVELIN_RETURN_IF_ERROR(validate_atom_count(n));
  MoleculeRecordParts out;
  SoaRecordParts& parts = out.parts;
  parts.builtins = builtin_sections(molecule);
  if (parts.builtins.count + molecule.atom_properties.size() + molecule.properties.size() >
      kMaxSections) {
    return invalid_data("Too many SOA sections");
  }
  CORVELIN_ASSIGN_OR_RETURN(out.custom, molecule_custom_sections(molecule, parts.builtins));
  parts.positions_type = molecule_positions_type(molecule);
  parts.positions = std::visit([](const auto& list) { return bytes_of(list); }, molecule.positions);
  parts.atomic_numbers = molecule.atomic_numbers;
  parts.custom = out.custom.sections;
  parts.custom_heads = out.custom.heads;
  return out;
}

}  // namespace

Result<Bytes> serialize_molecule_soa(const Molecule& molecule, std::uint32_t record_format) {
  CORVELIN_ASSIGN_OR_RETURN(const MoleculeRecordParts m,
                            molecule_record_parts(molecule, record_format));
  return write_soa_record(m.parts);
}

Result<std::size_t> molecule_record_size(const Molecule& molecule, std::uint32_t record_format) {
  CORVELIN_ASSIGN_OR_RETURN(const MoleculeRecordParts m,
                            molecule_record_parts(molecule, record_format));
  return soa_record_size(m.parts);
}

Status write_molecule_record_to(const Molecule& molecule, std::uint32_t record_format,
                                std::span<std::uint8_t> out) {
  CORVELIN_ASSIGN_OR_RETURN(const MoleculeRecordParts m,
                            molecule_record_parts(molecule, record_format));
  CORVELIN_ASSIGN_OR_RETURN(const std::size_t size, soa_record_size(m.parts));
  // The place was sized from the molecule before; a molecule changed since does not fit it.
  if (size != out.size()) {
    return invalid_data("Record of " + std::to_string(size) + " bytes does not fit its place of " +
                        std::to_string(out.size()) + " bytes");
  }
  write_soa_record_to(m.parts, out);
  return {};
}

// ---- The section walk ----

std::expected<SoaSectionWalker, SoaFault> SoaSectionWalker::start(ByteSpan record,
                                                                  std::size_t positions_stride) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  SoaSectionWalker w(record);
  const std::size_t len = record.size();
  if (len < 4) return std::unexpected(SoaFault::kNAtoms);
  w.n_atoms_ = load_le<std::uint32_t>(record.data());
  if (__builtin_mul_overflow(w.n_atoms_, positions_stride, &w.positions_len_)) {
    return std::unexpected(SoaFault::kPositionsOverflow);
  }
  if (w.positions_len_ > kMax - 4) return std::unexpected(SoaFault::kPositionsOffsetOverflow);
  if (4 + w.positions_len_ > len) return std::unexpected(SoaFault::kPositions);
  std::size_t numbers_end = 0;
  if (__builtin_add_overflow(4 + w.positions_len_, w.n_atoms_, &numbers_end)) {
    return std::unexpected(SoaFault::kAtomicNumbersOverflow);
  }
  if (numbers_end > len) return std::unexpected(SoaFault::kAtomicNumbers);
  if (len - numbers_end < 2) return std::unexpected(SoaFault::kSectionCount);
  w.n_sections_ = load_le<std::uint16_t>(record.data() + numbers_end);
  w.at_ = numbers_end + 2;
  return w;
}

std::expected<SoaRawSection, SoaFault> SoaSectionWalker::next(bool check_key) {
  const std::size_t len = record_.size();
  std::size_t pos = at_;
  SoaRawSection s;
  if (len - pos < 1) return std::unexpected(SoaFault::kSectionKind);
  s.kind = record_[pos++];
  if (len - pos < 1) return std::unexpected(SoaFault::kSectionKeyLength);
  s.key_len = record_[pos++];
  s.key_offset = pos;
  if (len - pos < s.key_len) return std::unexpected(SoaFault::kSectionKey);
  if (check_key && !is_valid_utf8(record_.subspan(pos, s.key_len))) {
    return std::unexpected(SoaFault::kSectionKeyUtf8);
  }
  pos += s.key_len;
  if (len - pos < 1) return std::unexpected(SoaFault::kSectionTypeTag);
  s.type_tag = record_[pos++];
  if (len - pos < 4) return std::unexpected(SoaFault::kSectionPayloadLength);
  s.payload_len = load_le<std::uint32_t>(record_.data() + pos);
  pos += 4;
  s.payload_offset = pos;
  std::size_t payload_end = 0;
  if (__builtin_add_overflow(pos, s.payload_len, &payload_end)) {
    return std::unexpected(SoaFault::kSectionPayloadOverflow);
  }
  if (payload_end > len) return std::unexpected(SoaFault::kSectionPayload);
  at_ = payload_end;
  ++read_;
  return s;
}

}  // namespace corvelin::storage
