// Builds one molecule with every builtin field and one custom property of each value kind,
// encodes it as an SOA record (record format 3) and prints the record's layout, section by
// section: where each part starts, what it holds and how many bytes it takes.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "corvelin/bytes.hpp"
#include "corvelin/molecule.hpp"
#include "corvelin/storage/dtypes.hpp"
#include "corvelin/storage/soa.hpp"

using namespace corvelin;
using namespace corvelin::storage;

namespace {

const char* tag_name(TypeTag tag) {
  static constexpr const char* kNames[] = {
      "f64",        "i64",        "string",         "f64 array", "vec3 f32 array",
      "i64 array",  "f32 array",  "vec3 f64 array", "i32 array", "pbc (3 bytes)",
      "3x3 f64",    "f32",        "3x3 f32",        "null",      "tensor f32",
      "tensor f64", "tensor i32", "tensor i64"};
  return tag <= kMaxTypeTag ? kNames[tag] : "unknown";
}

const char* kind_name(SectionKind kind) {
  switch (kind) {
    case kKindBuiltin:
      return "builtin";
    case kKindAtomProperty:
      return "atom property";
    case kKindMoleculeProperty:
      return "molecule property";
  }
  return "unknown";
}

// A short description of what a payload holds, such as "3 values" or "shape [3, 2, 2]".
std::string payload_detail(TypeTag tag, ByteSpan payload) {
  char buf[64];
  switch (tag) {
    case kTagF64:
      std::snprintf(buf, sizeof buf, "%g", load_le<double>(payload.data()));
      return buf;
    case kTagF32:
      std::snprintf(buf, sizeof buf, "%g", load_le<float>(payload.data()));
      return buf;
    case kTagI64:
      return std::to_string(load_le<std::int64_t>(payload.data()));
    case kTagString:
      return "\"" + std::string(payload.begin(), payload.end()) + "\"";
    case kTagNull:
      return "-";
    case kTagPbc:
      return std::string("flags ") + (payload[0] ? "T" : "F") + (payload[1] ? "T" : "F") +
             (payload[2] ? "T" : "F");
    case kTagMat3F32:
    case kTagMat3F64:
      return "9 values, row by row";
    default:
      break;
  }
  if (is_tensor_tag(tag)) {
    auto head = tensor_shape_from_payload(tag, payload);
    if (!head) return head.error().message();
    return "shape " + format_shape(head->shape) + ", " + std::to_string(head->header_len) +
           "-byte head";
  }
  const std::size_t count = payload.size() / kElemBytes[tag];
  const bool vectors = tag == kTagVec3F32 || tag == kTagVec3F64;
  return std::to_string(count) + (vectors ? " vector" : " value") + (count == 1 ? "" : "s");
}

template <class T>
PropertyValue tensor(std::vector<std::size_t> shape, std::vector<T> values) {
  return PropertyValue{TensorData{TensorValues<T>{std::move(shape), std::move(values)}}};
}

// A water molecule with double-precision positions, every builtin field (mixing both
// precisions, which record format 3 allows) and custom properties in both scopes.
Molecule example_molecule() {
  Molecule m = *Molecule::create_f64(
      {{0.0, 0.0, 0.1173}, {0.0, 0.7572, -0.4692}, {0.0, -0.7572, -0.4692}}, {8, 1, 1});
  m.name = "water";
  m.forces = std::vector<Vec3F32>{{0, 0, -0.02f}, {0, 0.01f, 0.01f}, {0, -0.01f, 0.01f}};
  m.energy = -76.4;
  m.charges = std::vector<double>{-0.834, 0.417, 0.417};
  m.velocities = std::vector<Vec3F64>{{0, 0, 0}, {0.001, 0, 0}, {-0.001, 0, 0}};
  m.cell = Mat3F64{{{10, 0, 0}, {0, 10, 0}, {0, 0, 10}}};
  m.pbc = {true, true, false};
  m.stress = Mat3F32{{{0.1f, 0, 0}, {0, 0.1f, 0}, {0, 0, 0.1f}}};

  // Atom scope: one value (or one row) per atom.
  auto& atom = m.atom_properties;
  atom["hirshfeld"] = PropertyValue{std::vector<double>{-0.3, 0.15, 0.15}};
  atom["dipole"] = PropertyValue{std::vector<Vec3F32>{{0, 0, 0.1f}, {0, 0, 0}, {0, 0, 0}}};
  atom["shell"] = PropertyValue{std::vector<std::int64_t>{2, 1, 1}};
  atom["spin"] = PropertyValue{std::vector<float>{0, 0.5f, -0.5f}};
  atom["displacement"] = PropertyValue{std::vector<Vec3F64>{{0, 0, 0}, {0, 1e-3, 0}, {0, 0, 0}}};
  atom["fragment"] = PropertyValue{std::vector<std::int32_t>{0, 0, 0}};
  atom["polarizability"] = tensor<float>({3, 2, 2}, std::vector<float>(12, 0.5f));
  atom["mask"] = PropertyValue{};  // a null per-atom property carries no bytes

  // Molecule scope: any value of any length.
  auto& mol = m.properties;
  mol["temperature"] = PropertyValue{300.0};
  mol["step"] = PropertyValue{std::int64_t{42}};
  mol["method"] = PropertyValue{std::string("B3LYP/6-31G*")};
  mol["comment"] = PropertyValue{};
  mol["dos"] = PropertyValue{std::vector<double>{0.1, 0.4, 0.9, 0.4}};
  mol["dipole_total"] = PropertyValue{std::vector<Vec3F32>{{0, 0, 1.85f}}};
  mol["seeds"] = PropertyValue{std::vector<std::int64_t>{7, 11}};
  mol["weights"] = PropertyValue{std::vector<float>{0.25f, 0.75f}};
  mol["com"] = PropertyValue{std::vector<Vec3F64>{{0, 0, 0.0653}}};
  mol["flags"] = PropertyValue{std::vector<std::int32_t>{1, 0, 1}};
  mol["hessian_block"] = tensor<double>({3, 3}, {1, 0, 0, 0, 1, 0, 0, 0, 1});
  mol["grid"] = tensor<std::int32_t>({2, 2}, {1, 2, 3, 4});
  mol["seed"] = tensor<std::int64_t>({}, {123456789});  // rank 0: one value
  return m;
}

}  // namespace

int main() {
  const Molecule molecule = example_molecule();
  const std::uint32_t record_format = kRecordFormat3;
  auto encoded = serialize_molecule_soa(molecule, record_format);
  if (!encoded) {
    std::fprintf(stderr, "encoding failed: %s\n", encoded.error().to_string().c_str());
    return 1;
  }
  const Bytes& record = *encoded;
  const TypeTag positions_type = molecule_positions_type(molecule);
  const std::size_t stride = positions_stride(positions_type);

  ByteReader r(record);
  const std::uint32_t n = *r.u32();
  std::printf("SOA record of the molecule \"%s\" (record format %u)\n\n", molecule.name->c_str(),
              record_format);
  std::printf("The head: atom count, all positions, all atomic numbers, section count.\n");
  std::printf("Positions type %u (%s): %zu bytes per atom, not stored in the record.\n\n",
              positions_type, tag_name(positions_type), stride);
  std::printf("  offset  bytes  field\n");
  std::printf("  %6d  %5d  n_atoms = %u\n", 0, 4, n);
  std::printf("  %6zu  %5zu  positions: %u atoms x %zu bytes (x, y, z)\n", r.position(), n * stride,
              n, stride);
  r.take(n * stride);
  std::printf("  %6zu  %5u  atomic numbers:", r.position(), n);
  const ByteSpan atomic_numbers = *r.take(n);
  for (std::uint8_t z : atomic_numbers) std::printf(" %u", z);
  std::printf("\n");
  const std::size_t count_at = r.position();
  const std::uint16_t m = *r.u16();
  std::printf("  %6zu  %5d  section count = %u\n\n", count_at, 2, m);

  std::printf("The sections: builtin fields in fixed order, then atom-scope and then\n");
  std::printf("molecule-scope custom properties, each sorted by key. Every section is\n");
  std::printf("kind (1 byte), key length (1), key, type tag (1), payload length (4), payload.\n\n");
  std::printf(
      "  offset  kind               key              tag                  payload"
      "  holds\n");
  for (std::uint16_t i = 0; i < m; ++i) {
    const std::size_t at = r.position();
    const SectionKind kind = *r.u8();
    const ByteSpan key = *r.take(*r.u8());
    const TypeTag tag = *r.u8();
    const std::uint32_t p = *r.u32();
    const ByteSpan payload = *r.take(p);
    const std::string key_text(key.begin(), key.end());
    std::printf("  %6zu  %-17s  %-15s  %2u %-16s  %4u B  %s\n", at, kind_name(kind),
                key_text.c_str(), tag, tag_name(tag), p, payload_detail(tag, payload).c_str());
  }
  std::printf(
      "\nTotal: %zu bytes = 6 (counts) + %zu (positions) + %u (atomic numbers)"
      " + %zu (sections).\n",
      record.size(), n * stride, n, record.size() - 6 - n * stride - n);
  return r.at_end() ? 0 : 1;
}
