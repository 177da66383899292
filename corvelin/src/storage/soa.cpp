#include "corvelin/storage/soa.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <string>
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

BuiltinSection vec3_section(std::string_view key, const Vec3Data& data) {
  return {key, kVec3Tags[data.index()],
          std::visit([](const auto& list) { return bytes_of(list); }, data)};
}

BuiltinSection mat3_section(std::string_view key, const Mat3Data& data) {
  return {key, kMat3Tags[data.index()],
          std::visit([](const auto& m) { return bytes_of_value(m); }, data)};
}

// Unsigned byte order; the shorter key first when one is a prefix of the other.
bool key_bytes_less(std::string_view a, std::string_view b) {
  const std::size_t common = std::min(a.size(), b.size());
  const int c = common == 0 ? 0 : std::memcmp(a.data(), b.data(), common);
  return c != 0 ? c < 0 : a.size() < b.size();
}

using PropertyEntry = PropertyMap::value_type;

// Appends pointers to the entries of `map` to `out`, sorted by key bytes.
void append_sorted(const PropertyMap& map, std::vector<const PropertyEntry*>& out) {
  const auto first = static_cast<std::ptrdiff_t>(out.size());
  for (const auto& entry : map) out.push_back(&entry);
  std::sort(out.begin() + first, out.end(), [](const PropertyEntry* a, const PropertyEntry* b) {
    return key_bytes_less(a->first, b->first);
  });
}

void write_section_head(ByteWriter& w, SectionKind kind, std::string_view key, TypeTag tag,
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

// Checks one custom property as the writer would meet it (tensor rules, then the section
// limits) and returns its payload length.
Result<std::size_t> check_property(const PropertyEntry& entry) {
  if (const auto* tensor = std::get_if<TensorData>(&entry.second)) {
    CORVELIN_RETURN_IF_ERROR(std::visit(
        [](const auto& t) { return validate_tensor_data_shape(t.shape, t.values.size()); },
        *tensor));
  }
  const std::size_t len = property_value_payload_len(entry.second);
  CORVELIN_RETURN_IF_ERROR(validate_section_limits(entry.first, len));
  return len;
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

BuiltinSections builtin_sections(const Molecule& m) {
  BuiltinSections out;
  auto add = [&](BuiltinSection s) { out.items[out.count++] = s; };
  if (m.charges) {
    add({"charges", kArrayTags[m.charges->index()],
         std::visit([](const auto& list) { return bytes_of(list); }, *m.charges)});
  }
  if (m.cell) add(mat3_section("cell", *m.cell));
  if (m.energy) {
    add({"energy", kScalarTags[m.energy->index()],
         std::visit([](const auto& v) { return bytes_of_value(v); }, *m.energy)});
  }
  if (m.forces) add(vec3_section("forces", *m.forces));
  if (m.name) {
    add({"name",
         kTagString,
         {reinterpret_cast<const std::uint8_t*>(m.name->data()), m.name->size()}});
  }
  if (m.pbc) {
    const auto& p = *m.pbc;
    add({"pbc", kTagPbc, kPbcBytes[(p[0] ? 1 : 0) | (p[1] ? 2 : 0) | (p[2] ? 4 : 0)]});
  }
  if (m.stress) add(mat3_section("stress", *m.stress));
  if (m.velocities) add(vec3_section("velocities", *m.velocities));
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

Result<Bytes> serialize_molecule_soa(const Molecule& molecule, std::uint32_t record_format) {
  CORVELIN_RETURN_IF_ERROR(validate_record_format_compat(molecule, record_format));
  const std::size_t n = molecule.n_atoms();
  if (molecule.atomic_numbers.size() != n) {
    return invalid_data(atomic_numbers_mismatch_message(molecule.atomic_numbers.size(), n));
  }
  // n_atoms is a u32: refuse rather than write a truncated count.
  CORVELIN_RETURN_IF_ERROR(validate_atom_count(n));

  const BuiltinSections builtins = builtin_sections(molecule);
  const std::size_t n_sections =
      builtins.count + molecule.atom_properties.size() + molecule.properties.size();
  if (n_sections > kMaxSections) return invalid_data("Too many SOA sections");

  // Custom properties in stored order: atom scope sorted, then molecule scope sorted.
  std::vector<const PropertyEntry*> custom;
  custom.reserve(n_sections - builtins.count);
  append_sorted(molecule.atom_properties, custom);
  const std::size_t n_atom_scope = custom.size();
  append_sorted(molecule.properties, custom);

  // Every check that writing could fail runs here, in writing order, so the record is
  // allocated only for a molecule that can be written, and then once at its final size.
  const ByteSpan positions =
      std::visit([](const auto& list) { return bytes_of(list); }, molecule.positions);
  std::size_t size = kRecordHeadBytes + positions.size() + n;
  for (const BuiltinSection& s : builtins) {
    CORVELIN_RETURN_IF_ERROR(validate_section_limits(s.key, s.payload.size()));
    size += section_size(s.key, s.payload.size());
  }
  for (const PropertyEntry* entry : custom) {
    CORVELIN_ASSIGN_OR_RETURN(const std::size_t len, check_property(*entry));
    size += section_size(entry->first, len);
  }

  Bytes out;
  out.reserve(size);
  ByteWriter w(out);
  w.u32(static_cast<std::uint32_t>(n));
  w.bytes(positions);
  w.bytes(molecule.atomic_numbers.data(), n);
  w.u16(static_cast<std::uint16_t>(n_sections));
  for (const BuiltinSection& s : builtins) {
    write_section_head(w, kKindBuiltin, s.key, s.tag, s.payload.size());
    w.bytes(s.payload);
  }
  for (std::size_t i = 0; i < custom.size(); ++i) {
    const auto& [key, value] = *custom[i];
    const SectionKind kind = i < n_atom_scope ? kKindAtomProperty : kKindMoleculeProperty;
    write_section_head(w, kind, key, property_value_type_tag(value),
                       property_value_payload_len(value));
    // Checked above; cannot fail here.
    CORVELIN_RETURN_IF_ERROR(append_property_value(value, out));
  }
  assert(out.size() == size && out.capacity() == size);
  return out;
}

}  // namespace corvelin::storage
