// The SOA record of a Molecule: its parts for the raw-parts writer, its positions type and the
// record-format rules of its builtin fields.
#include <algorithm>
#include <string>
#include <type_traits>

#include "corvelin/storage/soa.hpp"

namespace corvelin::storage {
namespace {

// Positions, vectors and matrices are written by block copy: their in-memory layout is the
// stored layout (x, y, z per element; matrices row by row) on the little-endian target.
static_assert(sizeof(Vec3F32) == 12 && sizeof(Vec3F64) == 24);
static_assert(sizeof(Mat3F32) == 36 && sizeof(Mat3F64) == 72);

template <class T>
ByteSpan bytes_of(const T* data, std::size_t count) {
  return {reinterpret_cast<const std::uint8_t*>(data), count * sizeof(T)};
}

// The three pbc bytes for every combination of flags (bit i set when flag i is true).
constexpr std::uint8_t kPbcBytes[8][3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0},
                                          {0, 0, 1}, {1, 0, 1}, {0, 1, 1}, {1, 1, 1}};

// The payload of a builtin member's value with the tag of its precision (variant index 0 is
// single precision, 1 double).
template <class V>
TaggedPayload builtin_payload(const BuiltinFieldInfo& field, const V& value) {
  if constexpr (std::is_same_v<V, std::string>) {
    return {bytes_of(value.data(), value.size()), field.f32_tag};
  } else if constexpr (std::is_same_v<V, std::array<bool, 3>>) {
    return {kPbcBytes[(value[0] ? 1 : 0) | (value[1] ? 2 : 0) | (value[2] ? 4 : 0)], field.f32_tag};
  } else {
    const ByteSpan bytes = std::visit(
        [](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, Mat3F32> ||
                        std::is_same_v<T, Mat3F64>) {
            return bytes_of(&v, 1);
          } else {
            return bytes_of(v.data(), v.size());
          }
        },
        value);
    return {bytes, value.index() == 0 ? field.f32_tag : field.f64_tag};
  }
}

// Appends one section per entry of `map` to `out`, sorted by key bytes.
void append_sorted(const PropertyMap& map, SectionKind kind, std::vector<SoaSectionRef>& out) {
  const auto first = static_cast<std::ptrdiff_t>(out.size());
  for (const auto& [key, value] : map) {
    out.push_back({key, property_value_values(value), kind, property_value_type_tag(value)});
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

// The custom sections of `m` in writing order into `scratch`, with their tensor heads. The
// molecule's own checks run here in the writer's order (each tensor's rules just before its
// section's limits), so that a molecule with several faults reports the first one in writing
// order.
Status molecule_custom_sections(const Molecule& m, const BuiltinSections& builtins,
                                PartsScratch& scratch) {
  std::vector<SoaSectionRef>& sections = scratch.custom;
  sections.clear();
  scratch.heads.clear();
  scratch.head_bytes.clear();
  sections.reserve(m.atom_properties.size() + m.properties.size());
  append_sorted(m.atom_properties, kKindAtomProperty, sections);
  append_sorted(m.properties, kKindMoleculeProperty, sections);

  for (const BuiltinSection& s : builtins) {
    CORVELIN_RETURN_IF_ERROR(validate_section_limits(s.key, s.payload.size()));
  }
  std::size_t head_len = 0;
  for (const SoaSectionRef& section : sections) {
    std::size_t len = section.payload.size();
    if (const TensorData* tensor = tensor_of(m, section)) {
      const std::span<const std::size_t> shape = tensor_shape(*tensor);
      const std::size_t elem =
          std::visit([](const auto& t) { return sizeof(t.values[0]); }, *tensor);
      CORVELIN_RETURN_IF_ERROR(validate_tensor_data_shape(shape, section.payload.size() / elem));
      head_len += tensor_head_len(shape.size());
      len += tensor_head_len(shape.size());
    }
    CORVELIN_RETURN_IF_ERROR(validate_section_limits(section.key, len));
  }
  if (head_len == 0) return {};

  // Reserved at its final size first: the spans taken below stay valid.
  scratch.head_bytes.reserve(head_len);
  scratch.heads.reserve(sections.size());
  ByteWriter w(scratch.head_bytes);
  for (const SoaSectionRef& section : sections) {
    const std::size_t at = scratch.head_bytes.size();
    if (const TensorData* tensor = tensor_of(m, section))
      write_tensor_head(w, tensor_shape(*tensor));
    scratch.heads.push_back(ByteSpan(scratch.head_bytes).subspan(at));
  }
  return {};
}

}  // namespace

TypeTag molecule_positions_type(const Molecule& molecule) {
  return molecule.positions.index() == 0 ? kTagVec3F32 : kTagVec3F64;
}

BuiltinSections builtin_sections(const Molecule& m) {
  BuiltinSections out;
  for_each_builtin_member(m, [&](Builtin b, const auto& member) {
    if (!member) return;
    const TaggedPayload p = builtin_payload(builtin_info(b), *member);
    out.items[out.count++] = {builtin_key(b), p.type_tag, p.bytes, b};
  });
  return out;  // the sections borrow from the molecule only
}

namespace {

// Whether `record_format` holds the molecule's positions and its builtin sections `builtins`.
Status validate_record_format_compat(const Molecule& molecule, const BuiltinSections& builtins,
                                     std::uint32_t record_format) {
  if (record_format == kRecordFormat3) return {};
  if (record_format != kRecordFormat2) {
    return std::unexpected(unsupported_record_format(record_format));
  }
  if (molecule_positions_type(molecule) == kTagVec3F64) {
    return invalid_data("record format 2 does not support float64 positions");
  }
  for (const BuiltinSection& s : builtins) {
    CORVELIN_RETURN_IF_ERROR(
        validate_builtin_type_tag_for_record_format(record_format, s.field, s.type_tag));
  }
  return {};
}

}  // namespace

Status validate_record_format_compat(const Molecule& molecule, std::uint32_t record_format) {
  return validate_record_format_compat(molecule, builtin_sections(molecule), record_format);
}

std::uint32_t minimum_record_format_for_molecule(const Molecule& molecule) {
  // Format 2 holds single-precision positions and the builtin precisions its table requires.
  bool fits = molecule_positions_type(molecule) == kTagVec3F32;
  for_each_builtin_member(molecule, [&](Builtin b, const auto& member) {
    if (!fits || !member) return;
    const TypeTag tag = builtin_payload(builtin_info(b), *member).type_tag;
    fits = validate_builtin_type_tag_for_record_format(kRecordFormat2, b, tag).has_value();
  });
  return fits ? kRecordFormat2 : kRecordFormat3;
}

Status molecule_record_parts(const Molecule& molecule, std::uint32_t record_format,
                             PartsScratch& scratch) {
  SoaRecordParts& parts = scratch.parts;
  parts.builtins = builtin_sections(molecule);
  CORVELIN_RETURN_IF_ERROR(validate_record_format_compat(molecule, parts.builtins, record_format));
  const std::size_t n = molecule.n_atoms();
  // The head checks of the writer, in its order, before any property is looked at.
  if (molecule.atomic_numbers.size() != n) {
    return invalid_data(atomic_numbers_mismatch_message(molecule.atomic_numbers.size(), n));
  }
  CORVELIN_RETURN_IF_ERROR(validate_atom_count(n));
  if (parts.builtins.count + molecule.atom_properties.size() + molecule.properties.size() >
      kMaxSections) {
    return invalid_data("Too many SOA sections");
  }
  CORVELIN_RETURN_IF_ERROR(molecule_custom_sections(molecule, parts.builtins, scratch));
  parts.positions_type = molecule_positions_type(molecule);
  parts.positions = std::visit([](const auto& list) { return bytes_of(list.data(), list.size()); },
                               molecule.positions);
  parts.atomic_numbers = molecule.atomic_numbers;
  parts.custom = scratch.custom;
  parts.custom_heads = scratch.heads;
  return {};
}

Result<Bytes> serialize_molecule_soa(const Molecule& molecule, std::uint32_t record_format) {
  PartsScratch scratch;
  CORVELIN_RETURN_IF_ERROR(molecule_record_parts(molecule, record_format, scratch));
  return build_soa_record_unchecked(scratch.parts);
}

}  // namespace corvelin::storage
