#include "corvelin/storage/schema.hpp"

#include <limits>
#include <span>
#include <utility>

#include "corvelin/storage/soa.hpp"

namespace corvelin::storage {
namespace {

std::string quoted(std::string_view key) { return "'" + std::string(key) + "'"; }

Error payload_length_mismatch(std::string_view key, std::size_t got, std::size_t expected) {
  return Error::invalid_data("Section " + quoted(key) + " payload length " + std::to_string(got) +
                             " does not match expected " + std::to_string(expected));
}

bool is_per_atom_section(SectionKind kind, std::string_view key) {
  return kind == kKindBuiltin ? is_per_atom_builtin(key) : kind == kKindAtomProperty;
}

// The entry of a tensor section whose shape is known and valid for storage.
Result<SchemaEntry> tensor_entry(TypeTag tag, bool per_atom, std::string_view key,
                                 std::span<const std::size_t> shape, std::size_t n_atoms) {
  if (per_atom) {
    if (shape.empty()) {
      return invalid_data("Atom tensor property " + quoted(key) +
                          " must have at least one dimension");
    }
    if (shape[0] != n_atoms) {
      return invalid_data("Atom tensor property " + quoted(key) + " first dimension (" +
                          std::to_string(shape[0]) + ") doesn't match atom count (" +
                          std::to_string(n_atoms) + ")");
    }
  }
  return SchemaEntry{tag, per_atom, kElemBytes[tag], 0};
}

// The positions type of a record format and optional stored type, limited to 4 and 7.
Result<TypeTag> checked_positions_type(std::uint32_t record_format,
                                       std::optional<TypeTag> positions_type) {
  CORVELIN_ASSIGN_OR_RETURN(const TypeTag tag,
                            resolve_positions_type(record_format, positions_type));
  if (tag != kTagVec3F32 && tag != kTagVec3F64) {
    return invalid_data("Unsupported positions type tag " + std::to_string(tag));
  }
  return tag;
}

// The entry of one custom property of a molecule. Tensors are checked on their in-memory
// shape: a tensor that passes the storage rules encodes to a payload whose head gives back
// exactly that shape, so no payload needs to be built.
Result<SchemaEntry> property_entry(SectionKind kind, std::string_view key,
                                   const PropertyValue& value, std::size_t n_atoms) {
  const TypeTag tag = property_value_type_tag(value);
  if (const auto* tensor = std::get_if<TensorData>(&value)) {
    return std::visit(
        [&](const auto& t) -> Result<SchemaEntry> {
          CORVELIN_RETURN_IF_ERROR(validate_tensor_data_shape(t.shape, t.values.size()));
          return tensor_entry(tag, kind == kKindAtomProperty, key, t.shape, n_atoms);
        },
        *tensor);
  }
  return schema_entry(kind, key, tag, property_value_payload_len(value), std::nullopt, n_atoms);
}

Status add_properties(SchemaSections& sections, SectionKind kind, const PropertyMap& map,
                      std::size_t n_atoms) {
  for (const auto& [key, value] : map) {
    // A key that is not UTF-8 would make the committed schema blob undecodable.
    if (!is_valid_utf8({reinterpret_cast<const std::uint8_t*>(key.data()), key.size()})) {
      return invalid_data("Invalid UTF-8 in section key");
    }
    CORVELIN_ASSIGN_OR_RETURN(SchemaEntry entry, property_entry(kind, key, value, n_atoms));
    sections.insert_or_assign(SectionId{kind, key}, entry);
  }
  return {};
}

}  // namespace

std::string SchemaEntry::to_string() const {
  return "SchemaEntry { type_tag: " + std::to_string(type_tag) +
         ", per_atom: " + (per_atom ? "true" : "false") +
         ", elem_bytes: " + std::to_string(elem_bytes) +
         ", slot_bytes: " + std::to_string(slot_bytes) + " }";
}

Result<SchemaEntry> schema_entry(SectionKind kind, std::string_view key, TypeTag type_tag,
                                 std::size_t payload_len, std::optional<ByteSpan> payload,
                                 std::size_t n_atoms) {
  const bool per_atom = is_per_atom_section(kind, key);
  if (type_tag > kMaxTypeTag) {
    return invalid_data("Unsupported section type tag " + std::to_string(type_tag));
  }
  const std::size_t elem = kElemBytes[type_tag];
  if (type_tag == kTagString || type_tag == kTagNull) {
    if (per_atom && payload_len != 0) {
      return std::unexpected(payload_length_mismatch(key, payload_len, 0));
    }
    return SchemaEntry{type_tag, per_atom, elem, 0};
  }
  if (is_tensor_tag(type_tag)) {
    if (!payload) return invalid_data("Tensor section " + quoted(key) + " is missing payload");
    CORVELIN_ASSIGN_OR_RETURN(const TensorPayloadShape head,
                              tensor_shape_from_payload(type_tag, *payload));
    return tensor_entry(type_tag, per_atom, key, head.shape, n_atoms);
  }
  // Fixed-size tags.
  if (!per_atom) return SchemaEntry{type_tag, false, elem, payload_len};
  std::size_t expected = 0;
  if (__builtin_mul_overflow(n_atoms, elem, &expected)) {
    return invalid_data("Schema overflow for section " + quoted(key));
  }
  if (payload_len != expected) {
    return std::unexpected(payload_length_mismatch(key, payload_len, expected));
  }
  const bool is_array = type_tag >= kTagF64Array && type_tag <= kTagI32Array;
  const std::size_t slot = is_array ? elem : payload_len / (n_atoms == 0 ? 1 : n_atoms);
  return SchemaEntry{type_tag, true, elem, slot};
}

Status insert_schema_entry(SchemaSections& sections, SectionKind kind, std::string_view key,
                           TypeTag type_tag, std::size_t payload_len,
                           std::optional<ByteSpan> payload, std::size_t n_atoms) {
  CORVELIN_ASSIGN_OR_RETURN(const SchemaEntry entry,
                            schema_entry(kind, key, type_tag, payload_len, payload, n_atoms));
  sections.insert_or_assign(SectionId{kind, std::string(key)}, entry);
  return {};
}

Result<SchemaLock> schema_from_molecule(const Molecule& molecule) {
  const std::size_t n = molecule.n_atoms();
  SchemaLock lock;
  lock.positions_type = molecule_positions_type(molecule);
  if (!molecule.atom_properties.empty() && !molecule.properties.empty()) {
    for (const auto& [key, value] : molecule.atom_properties) {
      if (molecule.properties.contains(key)) {
        return invalid_data("Custom property " + quoted(key) +
                            " exists in both atom and molecule scopes");
      }
    }
  }
  for (const BuiltinSection& s : builtin_sections(molecule)) {
    CORVELIN_RETURN_IF_ERROR(insert_schema_entry(lock.sections, kKindBuiltin, s.key, s.tag,
                                                 s.payload.size(), std::nullopt, n));
  }
  CORVELIN_RETURN_IF_ERROR(
      add_properties(lock.sections, kKindAtomProperty, molecule.atom_properties, n));
  CORVELIN_RETURN_IF_ERROR(
      add_properties(lock.sections, kKindMoleculeProperty, molecule.properties, n));
  return lock;
}

Result<SchemaLock> record_schema(ByteSpan record, std::uint32_t record_format,
                                 std::optional<TypeTag> positions_type) {
  CORVELIN_ASSIGN_OR_RETURN(const TypeTag resolved,
                            checked_positions_type(record_format, positions_type));
  const std::uint64_t stride = positions_stride(resolved);
  if (record.size() < kRecordHeadBytes) return invalid_data("SOA record too small");
  const std::uint64_t n = load_le<std::uint32_t>(record.data());
  const std::uint64_t size = record.size();
  if (size < 4 + n * stride) return invalid_data("SOA record truncated at positions");
  if (size < 4 + n * stride + n) return invalid_data("SOA record truncated at atomic_numbers");
  if (size < 6 + n * stride + n) return invalid_data("SOA record truncated at n_sections");
  std::size_t at = static_cast<std::size_t>(4 + n * stride + n);
  const std::uint16_t n_sections = load_le<std::uint16_t>(record.data() + at);
  at += 2;

  SchemaLock lock;
  lock.positions_type = resolved;
  for (std::uint16_t i = 0; i < n_sections; ++i) {
    const ByteSpan rest = record.subspan(at);
    if (rest.size() < kSectionHeadBytes) return invalid_data("SOA section header truncated");
    const SectionKind kind = rest[0];
    const std::size_t k = rest[1];
    if (rest.size() < 2 + k) return invalid_data("SOA section key truncated");
    const ByteSpan key_bytes = rest.subspan(2, k);
    if (!is_valid_utf8(key_bytes)) return invalid_data("Invalid UTF-8 in section key");
    const std::string_view key(reinterpret_cast<const char*>(key_bytes.data()), k);
    if (rest.size() < kSectionHeadBytes + k) return invalid_data("SOA section header truncated");
    const TypeTag tag = rest[2 + k];
    const std::size_t p = load_le<std::uint32_t>(rest.data() + 3 + k);
    if (rest.size() - kSectionHeadBytes - k < p) {
      return invalid_data("SOA section payload truncated");
    }
    if (kind == kKindBuiltin) {
      CORVELIN_RETURN_IF_ERROR(
          validate_builtin_type_tag_for_record_format(record_format, key, tag));
    }
    std::optional<ByteSpan> payload;
    if (is_tensor_tag(tag)) payload = rest.subspan(kSectionHeadBytes + k, p);
    CORVELIN_RETURN_IF_ERROR(insert_schema_entry(lock.sections, kind, key, tag, p, payload,
                                                 static_cast<std::size_t>(n)));
    at += kSectionHeadBytes + k + p;
  }
  return lock;
}

Status merge_schema_lock(SchemaLock& target, const SchemaLock& incoming) {
  if (target.positions_type && incoming.positions_type &&
      *target.positions_type != *incoming.positions_type) {
    return invalid_data("Position dtype mismatch: expected type tag " +
                        std::to_string(*target.positions_type) + ", got " +
                        std::to_string(*incoming.positions_type));
  }
  if (!target.positions_type) target.positions_type = incoming.positions_type;
  for (const auto& [id, entry] : incoming.sections) {
    const auto [it, inserted] = target.sections.try_emplace(id, entry);
    if (!inserted && !(it->second == entry)) {
      return invalid_data("Schema mismatch for section " + quoted(id.key) + ": expected " +
                          it->second.to_string() + ", got " + entry.to_string());
    }
  }
  return {};
}

Status validate_schema_lock_for_record_format(std::uint32_t record_format, const SchemaLock& lock) {
  CORVELIN_RETURN_IF_ERROR(checked_positions_type(record_format, lock.positions_type));
  for (const auto& [id, entry] : lock.sections) {
    if (id.kind != kKindBuiltin) continue;
    CORVELIN_RETURN_IF_ERROR(
        validate_builtin_type_tag_for_record_format(record_format, id.key, entry.type_tag));
  }
  return {};
}

DatabaseSchema schema_lock_to_database_schema(const SchemaLock& lock) {
  DatabaseSchema schema;
  schema.sections.reserve(lock.sections.size());
  for (const auto& [id, e] : lock.sections) {
    schema.sections.push_back(
        {id.key, id.kind, e.type_tag, e.per_atom, e.elem_bytes, e.slot_bytes});
  }
  schema.positions_type = lock.positions_type;
  return schema;
}

SchemaLock schema_lock_from_database_schema(const DatabaseSchema& schema) {
  SchemaLock lock;
  for (const DatabaseSchemaSection& s : schema.sections) {
    lock.sections.insert_or_assign(SectionId{s.kind, s.key},
                                   SchemaEntry{s.type_tag, s.per_atom, s.elem_bytes, s.slot_bytes});
  }
  lock.positions_type = schema.positions_type;
  return lock;
}

// ---- schema blob ----

Result<Bytes> encode_schema_lock(const SchemaLock& lock) {
  constexpr std::size_t kU32Max = std::numeric_limits<std::uint32_t>::max();
  std::size_t size = kSchemaBlobHeadBytes;
  for (const auto& [id, e] : lock.sections) {
    if (id.key.size() > std::numeric_limits<std::uint16_t>::max()) {
      return invalid_data("Schema key " + quoted(id.key) + " is too long");
    }
    if (e.elem_bytes > kU32Max) {
      return invalid_data("Schema elem_bytes overflow for " + quoted(id.key));
    }
    if (e.slot_bytes > kU32Max) {
      return invalid_data("Schema slot_bytes overflow for " + quoted(id.key));
    }
    size += kSchemaBlobEntryHeadBytes + id.key.size();
  }
  Bytes out;
  out.reserve(size);
  ByteWriter w(out);
  w.u32(kSchemaBlobVersion);
  w.u8(lock.positions_type.value_or(kSchemaNoPositionsType));
  w.u32(static_cast<std::uint32_t>(lock.sections.size()));
  for (const auto& [id, e] : lock.sections) {
    w.u8(id.kind);
    w.u8(e.type_tag);
    w.u8(e.per_atom ? 1 : 0);
    w.u16(static_cast<std::uint16_t>(id.key.size()));
    w.u32(static_cast<std::uint32_t>(e.elem_bytes));
    w.u32(static_cast<std::uint32_t>(e.slot_bytes));
    w.text(id.key);
  }
  return out;
}

Result<SchemaLock> decode_schema_lock(ByteSpan blob) {
  if (blob.size() < kSchemaBlobHeadBytes) return invalid_data("Schema blob too small");
  ByteReader r(blob);
  const std::uint32_t version = *r.u32();
  if (version != kSchemaBlobVersion) {
    return invalid_data("Unsupported schema blob version " + std::to_string(version));
  }
  SchemaLock lock;
  const std::uint8_t positions = *r.u8();
  if (positions == kTagVec3F32 || positions == kTagVec3F64) {
    lock.positions_type = positions;
  } else if (positions != kSchemaNoPositionsType) {
    return invalid_data("Unsupported schema positions type tag " + std::to_string(positions));
  }
  const std::uint32_t count = *r.u32();
  for (std::uint32_t i = 0; i < count; ++i) {
    if (r.remaining() < kSchemaBlobEntryHeadBytes) return invalid_data("Schema blob truncated");
    const SectionKind kind = *r.u8();
    const TypeTag tag = *r.u8();
    const std::uint8_t per_atom = *r.u8();
    if (per_atom > 1) return invalid_data("Invalid schema per_atom flag");
    const std::uint16_t k = *r.u16();
    const std::uint32_t elem = *r.u32();
    const std::uint32_t slot = *r.u32();
    const auto key = r.take(k);
    if (!key) return invalid_data("Schema blob truncated at key");
    if (!is_valid_utf8(*key)) return invalid_data("Invalid UTF-8 in schema key");
    lock.sections.insert_or_assign(SectionId{kind, std::string(key->begin(), key->end())},
                                   SchemaEntry{tag, per_atom == 1, elem, slot});
  }
  if (!r.at_end()) return invalid_data("Schema blob trailing bytes");
  return lock;
}

}  // namespace corvelin::storage
