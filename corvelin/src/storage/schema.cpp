#include "corvelin/storage/schema.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include "corvelin/storage/soa.hpp"

namespace corvelin::storage {
namespace {

bool is_array_tag(TypeTag tag) { return tag >= kTagF64Array && tag <= kTagI32Array; }

// The text of a failure of `derivation`: bare for the view's, "Invalid data" for the others.
std::unexpected<Error> refuse(SchemaDerivation derivation, std::string text) {
  if (derivation == SchemaDerivation::kViewAppend) return decode_error(std::move(text));
  return invalid_data(std::move(text));
}

Result<SchemaEntry> unknown_tag_entry(SchemaDerivation derivation, std::string_view key,
                                      TypeTag tag, bool per_atom, std::size_t payload_len) {
  switch (derivation) {
    case SchemaDerivation::kLock:
      return refuse(derivation, "Unsupported section type tag " + std::to_string(tag));
    case SchemaDerivation::kViewAppend:
      return refuse(derivation,
                    "Unsupported section type tag " + std::to_string(tag) + " for " + quoted(key));
    case SchemaDerivation::kFlat:
      break;
  }
  if (per_atom) {
    return refuse(derivation, "Unsupported per-atom section type tag " + std::to_string(tag) +
                                  " for key " + quoted(key));
  }
  // Flat retrieval copies such a payload as opaque bytes of the molecule.
  return SchemaEntry{tag, false, payload_len, payload_len};
}

// Text (tag 2) and null (tag 13) sections.
Result<SchemaEntry> text_or_null_entry(SchemaDerivation derivation, std::string_view key,
                                       TypeTag tag, bool per_atom, std::size_t payload_len,
                                       std::optional<ByteSpan> payload) {
  if (derivation == SchemaDerivation::kLock && per_atom && payload_len != 0) {
    return refuse(derivation, "Section " + quoted(key) + " payload length " +
                                  std::to_string(payload_len) + " does not match expected 0");
  }
  if (derivation == SchemaDerivation::kFlat) {
    if (tag == kTagString) {
      if (!payload || !is_valid_utf8(*payload)) {
        return refuse(derivation, "Invalid UTF-8 in section " + quoted(key));
      }
      if (per_atom) {
        return refuse(derivation,
                      "String section " + quoted(key) + " cannot be per-atom in flat extraction");
      }
    } else if (payload_len != 0) {
      return refuse(derivation, "Section " + quoted(key) + " has invalid payload length " +
                                    std::to_string(payload_len) + " (expected 0)");
    }
  }
  return SchemaEntry{tag, per_atom, kElemBytes[tag], 0};
}

// Fixed-size tags: 0, 1 and 3 to 12.
Result<SchemaEntry> fixed_entry(SchemaDerivation derivation, std::string_view key, TypeTag tag,
                                bool per_atom, std::size_t payload_len, std::size_t n_atoms) {
  const std::size_t elem = kElemBytes[tag];
  const bool lock = derivation == SchemaDerivation::kLock;
  if (!per_atom) {
    if (derivation == SchemaDerivation::kFlat && is_array_tag(tag) && payload_len % elem != 0) {
      return refuse(derivation, "Section " + quoted(key) + " has invalid payload length " +
                                    std::to_string(payload_len) + " for element size " +
                                    std::to_string(elem));
    }
    return SchemaEntry{tag, false, elem, payload_len};
  }
  std::size_t expected = 0;
  if (__builtin_mul_overflow(n_atoms, elem, &expected)) {
    return refuse(derivation, lock ? "Schema overflow for section " + quoted(key)
                                   : "Section " + quoted(key) + " payload length overflow");
  }
  if (payload_len != expected) {
    const std::string got = std::to_string(payload_len);
    const std::string want = std::to_string(expected);
    return refuse(derivation, lock ? "Section " + quoted(key) + " payload length " + got +
                                         " does not match expected " + want
                                   : "Section " + quoted(key) + " has invalid payload length " +
                                         got + " (expected " + want + ")");
  }
  // The lock keeps bytes per atom: the element size, which for a record of no atoms is 0 for
  // the scalar and matrix tags (their payload divided by one).
  const std::size_t slot =
      lock && !is_array_tag(tag) ? payload_len / (n_atoms == 0 ? 1 : n_atoms) : elem;
  return SchemaEntry{tag, true, elem, slot};
}

}  // namespace

std::string SchemaEntry::to_string() const {
  return "SchemaEntry { type_tag: " + std::to_string(type_tag) +
         ", per_atom: " + (per_atom ? "true" : "false") +
         ", elem_bytes: " + std::to_string(elem_bytes) +
         ", slot_bytes: " + std::to_string(slot_bytes) + " }";
}

Status check_atom_tensor_shape(std::string_view key, std::span<const std::size_t> shape,
                               std::size_t n_atoms) {
  if (shape.empty()) {
    return invalid_data("Atom tensor property " + quoted(key) +
                        " must have at least one dimension");
  }
  if (shape[0] != n_atoms) {
    return invalid_data("Atom tensor property " + quoted(key) + " first dimension (" +
                        std::to_string(shape[0]) + ") doesn't match atom count (" +
                        std::to_string(n_atoms) + ")");
  }
  return {};
}

Result<SchemaEntry> derive_section_entry(SchemaDerivation derivation, SectionKind kind,
                                         std::string_view key, TypeTag type_tag,
                                         std::size_t payload_len, std::optional<ByteSpan> payload,
                                         std::size_t n_atoms) {
  const bool per_atom = is_per_atom_section(kind, key);
  if (type_tag > kMaxTypeTag) {
    return unknown_tag_entry(derivation, key, type_tag, per_atom, payload_len);
  }
  if (type_tag == kTagString || type_tag == kTagNull) {
    return text_or_null_entry(derivation, key, type_tag, per_atom, payload_len, payload);
  }
  if (is_tensor_tag(type_tag)) {
    if (derivation != SchemaDerivation::kViewAppend) {
      if (!payload) return invalid_data("Tensor section " + quoted(key) + " is missing payload");
      CORVELIN_ASSIGN_OR_RETURN(const TensorPayloadShape head,
                                tensor_shape_from_payload(type_tag, *payload));
      if (per_atom) CORVELIN_RETURN_IF_ERROR(check_atom_tensor_shape(key, head.shape, n_atoms));
    }
    return SchemaEntry{type_tag, per_atom, kElemBytes[type_tag], 0};
  }
  return fixed_entry(derivation, key, type_tag, per_atom, payload_len, n_atoms);
}

Result<SchemaEntry> schema_entry(SectionKind kind, std::string_view key, TypeTag type_tag,
                                 std::size_t payload_len, std::optional<ByteSpan> payload,
                                 std::size_t n_atoms) {
  return derive_section_entry(SchemaDerivation::kLock, kind, key, type_tag, payload_len, payload,
                              n_atoms);
}

Status insert_schema_entry(SchemaSections& sections, SectionKind kind, std::string_view key,
                           TypeTag type_tag, std::size_t payload_len,
                           std::optional<ByteSpan> payload, std::size_t n_atoms) {
  CORVELIN_ASSIGN_OR_RETURN(const SchemaEntry entry,
                            schema_entry(kind, key, type_tag, payload_len, payload, n_atoms));
  sections.insert_or_assign(SectionId{kind, std::string(key)}, entry);
  return {};
}

namespace {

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
          const bool per_atom = kind == kKindAtomProperty;
          if (per_atom) CORVELIN_RETURN_IF_ERROR(check_atom_tensor_shape(key, t.shape, n_atoms));
          return SchemaEntry{tag, per_atom, kElemBytes[tag], 0};
        },
        *tensor);
  }
  return schema_entry(kind, key, tag, property_value_payload_len(value), std::nullopt, n_atoms);
}

// Appends the entries of one property map in key order.
Status add_properties(SchemaLayout& out, SectionKind kind, const PropertyMap& map,
                      std::size_t n_atoms) {
  using Entry = PropertyMap::value_type;
  // Reused by every molecule a thread derives, so that sorting the keys allocates nothing.
  thread_local std::vector<const Entry*> sorted;
  sorted.clear();
  for (const Entry& entry : map) sorted.push_back(&entry);
  std::sort(sorted.begin(), sorted.end(),
            [](const Entry* a, const Entry* b) { return key_bytes_less(a->first, b->first); });
  for (const Entry* entry : sorted) {
    const std::string& key = entry->first;
    // A key that is not UTF-8 would make the committed schema blob undecodable.
    if (!is_valid_utf8({reinterpret_cast<const std::uint8_t*>(key.data()), key.size()})) {
      return invalid_data("Invalid UTF-8 in section key");
    }
    CORVELIN_ASSIGN_OR_RETURN(const SchemaEntry e,
                              property_entry(kind, key, entry->second, n_atoms));
    out.entries.push_back({kind, key, e});
  }
  return {};
}

}  // namespace

Status molecule_schema_layout(const Molecule& molecule, SchemaLayout& out) {
  const std::size_t n = molecule.n_atoms();
  out.entries.clear();
  out.positions_type = molecule_positions_type(molecule);
  if (!molecule.atom_properties.empty() && !molecule.properties.empty()) {
    for (const auto& [key, value] : molecule.atom_properties) {
      if (molecule.properties.contains(key)) {
        return invalid_data("Custom property " + quoted(key) +
                            " exists in both atom and molecule scopes");
      }
    }
  }
  const BuiltinSections builtins = builtin_sections(molecule);
  out.entries.reserve(builtins.count + molecule.atom_properties.size() +
                      molecule.properties.size());
  for (const BuiltinSection& s : builtins) {
    CORVELIN_ASSIGN_OR_RETURN(SchemaEntry entry, schema_entry(kKindBuiltin, s.key, s.type_tag,
                                                              s.payload.size(), std::nullopt, n));
    out.entries.push_back({kKindBuiltin, s.key, entry});
  }
  // Stored order puts charges before cell; lock order is by key bytes.
  std::sort(out.entries.begin(), out.entries.end(), [](const LayoutEntry& a, const LayoutEntry& b) {
    return key_bytes_less(a.key, b.key);
  });
  CORVELIN_RETURN_IF_ERROR(add_properties(out, kKindAtomProperty, molecule.atom_properties, n));
  return add_properties(out, kKindMoleculeProperty, molecule.properties, n);
}

Result<SchemaLock> schema_from_molecule(const Molecule& molecule) {
  SchemaLayout layout;
  CORVELIN_RETURN_IF_ERROR(molecule_schema_layout(molecule, layout));
  SchemaLock lock;
  lock.positions_type = layout.positions_type;
  for (const LayoutEntry& e : layout.entries) {
    lock.sections.insert_or_assign(SectionId{e.kind, std::string(e.key)}, e.entry);
  }
  return lock;
}

Result<SchemaLock> record_schema(ByteSpan record, std::uint32_t record_format,
                                 std::optional<TypeTag> positions_type) {
  CORVELIN_ASSIGN_OR_RETURN(const TypeTag resolved,
                            resolve_supported_positions_type(record_format, positions_type));
  if (record.size() < kRecordHeadBytes) return invalid_data("SOA record too small");
  auto walker = SoaSectionWalker::start(record, positions_stride(resolved));
  if (!walker)
    return invalid_data(std::string(soa_fault_text(kRecordSchemaFaults, walker.error())));

  SchemaLock lock;
  lock.positions_type = resolved;
  while (!walker->done()) {
    const std::size_t remaining = walker->remaining();
    const auto s = walker->next(/*check_key=*/true);
    if (!s)
      return invalid_data(std::string(soa_fault_text(kRecordSchemaFaults, s.error(), remaining)));
    const std::string_view key = walker->text(s->key_offset, s->key_len);
    if (s->kind == kKindBuiltin) {
      CORVELIN_RETURN_IF_ERROR(
          validate_builtin_type_tag_for_record_format(record_format, key, s->type_tag));
    }
    std::optional<ByteSpan> payload;
    if (is_tensor_tag(s->type_tag)) payload = record.subspan(s->payload_offset, s->payload_len);
    CORVELIN_RETURN_IF_ERROR(insert_schema_entry(lock.sections, s->kind, key, s->type_tag,
                                                 s->payload_len, payload, walker->n_atoms()));
  }
  return lock;
}

namespace {

Error schema_mismatch(std::string_view key, const SchemaEntry& expected, const SchemaEntry& got) {
  return Error::invalid_data("Schema mismatch for section " + quoted(key) + ": expected " +
                             expected.to_string() + ", got " + got.to_string());
}

Status merge_positions_type(SchemaLock& target, std::optional<TypeTag> incoming) {
  if (target.positions_type && incoming && *target.positions_type != *incoming) {
    return invalid_data("Position dtype mismatch: expected type tag " +
                        std::to_string(*target.positions_type) + ", got " +
                        std::to_string(*incoming));
  }
  if (!target.positions_type) target.positions_type = incoming;
  return {};
}

}  // namespace

Status merge_schema_layout(SchemaLock& target, const SchemaLayout& layout) {
  CORVELIN_RETURN_IF_ERROR(merge_positions_type(target, layout.positions_type));
  for (const LayoutEntry& e : layout.entries) {
    // Look up before inserting, so that a key already locked costs no string copy.
    SchemaSections::iterator it = target.sections.find(SectionId{e.kind, std::string(e.key)});
    if (it == target.sections.end()) {
      target.sections.emplace(SectionId{e.kind, std::string(e.key)}, e.entry);
    } else if (!(it->second == e.entry)) {
      return std::unexpected(schema_mismatch(e.key, it->second, e.entry));
    }
  }
  return {};
}

bool lock_covers(const SchemaLock& lock, const SchemaLock& incoming) {
  if (incoming.positions_type && lock.positions_type != incoming.positions_type) return false;
  for (const auto& [id, entry] : incoming.sections) {
    const auto it = lock.sections.find(id);
    if (it == lock.sections.end() || !(it->second == entry)) return false;
  }
  return true;
}

Status merge_schema_lock(SchemaLock& target, const SchemaLock& incoming) {
  CORVELIN_RETURN_IF_ERROR(merge_positions_type(target, incoming.positions_type));
  for (const auto& [id, entry] : incoming.sections) {
    const auto [it, inserted] = target.sections.try_emplace(id, entry);
    if (!inserted && !(it->second == entry)) {
      return std::unexpected(schema_mismatch(id.key, it->second, entry));
    }
  }
  return {};
}

Status validate_schema_lock_for_record_format(std::uint32_t record_format, const SchemaLock& lock) {
  CORVELIN_RETURN_IF_ERROR(resolve_supported_positions_type(record_format, lock.positions_type));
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

}  // namespace corvelin::storage
