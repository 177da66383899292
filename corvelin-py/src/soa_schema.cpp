// Record views: schemas of stored records and the borrowed parse of flat retrieval.
#include <limits>
#include <string>

#include "soa.hpp"

namespace corvelin::py {
namespace {

namespace st = corvelin::storage;

std::unexpected<Error> truncated(std::string_view item) {
  return invalid_data(std::string(item) + " truncated");
}

std::string quoted(std::string_view key) { return "'" + std::string(key) + "'"; }

bool is_fixed_size_tag(std::uint8_t tag) { return tag <= st::kTagMat3F32 && tag != st::kTagString; }

// The checks of a section with a fixed-size tag (0, 1, 3 to 12).
Status check_fixed_section(const SoaSectionRef& section, bool per_atom, std::size_t elem,
                           std::size_t n_atoms) {
  const std::size_t len = section.payload.size();
  if (per_atom) {
    std::size_t expected = 0;
    if (__builtin_mul_overflow(n_atoms, elem, &expected)) {
      return invalid_data("Section " + quoted(section.key) + " payload length overflow");
    }
    if (len != expected) {
      return invalid_data("Section " + quoted(section.key) + " has invalid payload length " +
                          std::to_string(len) + " (expected " + std::to_string(expected) + ")");
    }
  } else if (section.type_tag >= st::kTagF64Array && section.type_tag <= st::kTagI32Array &&
             len % elem != 0) {
    return invalid_data("Section " + quoted(section.key) + " has invalid payload length " +
                        std::to_string(len) + " for element size " + std::to_string(elem));
  }
  return {};
}

Status check_tensor_section(const SoaSectionRef& section, bool per_atom, std::size_t n_atoms) {
  CORVELIN_ASSIGN_OR_RETURN(const auto head,
                            st::tensor_shape_from_payload(section.type_tag, section.payload));
  if (!per_atom) return {};
  if (head.shape.empty()) {
    return invalid_data("Atom tensor property " + quoted(section.key) +
                        " must have at least one dimension");
  }
  if (head.shape[0] != n_atoms) {
    return invalid_data("Atom tensor property " + quoted(section.key) + " first dimension (" +
                        std::to_string(head.shape[0]) + ") doesn't match atom count (" +
                        std::to_string(n_atoms) + ")");
  }
  return {};
}

}  // namespace

bool section_is_per_atom(std::uint8_t kind, std::string_view key) {
  if (kind == st::kKindBuiltin) return st::is_per_atom_builtin(key);
  return kind == st::kKindAtomProperty;
}

PyResult<st::DatabaseSchemaSection> database_schema_section(std::uint8_t kind, std::string_view key,
                                                            std::uint8_t type_tag,
                                                            std::size_t payload_len,
                                                            std::size_t n_atoms) {
  st::DatabaseSchemaSection out;
  out.kind = kind;
  out.type_tag = type_tag;
  out.per_atom = section_is_per_atom(kind, key);
  if (type_tag > st::kMaxTypeTag) {
    return value_error("Unsupported section type tag " + std::to_string(type_tag) + " for " +
                       quoted(key));
  }
  out.elem_bytes = st::kElemBytes[type_tag];
  if (type_tag == st::kTagString || type_tag == st::kTagNull || st::is_tensor_tag(type_tag)) {
    out.slot_bytes = 0;
  } else if (out.per_atom) {
    std::size_t expected = 0;
    if (__builtin_mul_overflow(n_atoms, out.elem_bytes, &expected)) {
      return value_error("Section " + quoted(key) + " payload length overflow");
    }
    if (payload_len != expected) {
      return value_error("Section " + quoted(key) + " has invalid payload length " +
                         std::to_string(payload_len) + " (expected " + std::to_string(expected) +
                         ")");
    }
    out.slot_bytes = out.elem_bytes;
  } else {
    out.slot_bytes = payload_len;
  }
  out.key = std::string(key);
  return out;
}

PyResult<st::DatabaseSchema> SoaMoleculeView::database_schema() const {
  st::DatabaseSchema schema;
  schema.sections.reserve(kBuiltinSlotCount + custom_sections_.size());
  for (BuiltinSlot s : kSchemaSlotOrder) {
    const auto& span = slot(s);
    if (!span) continue;
    auto section = database_schema_section(st::kKindBuiltin, builtin_slot_key(s), span->type_tag,
                                           span->len, n_atoms_);
    if (!section) return std::unexpected(std::move(section).error());
    schema.sections.push_back(std::move(*section));
  }
  for (const LazySection& custom : custom_sections_) {
    auto key = lazy_section_key(custom);
    if (!key) return std::unexpected(std::move(key).error());
    auto section =
        database_schema_section(custom.kind, *key, custom.type_tag, custom.payload_len, n_atoms_);
    if (!section) return std::unexpected(std::move(section).error());
    schema.sections.push_back(std::move(*section));
  }
  schema.positions_type = positions_type_;
  return schema;
}

Result<SoaRecordRef> parse_mol_fast_soa(ByteSpan record, std::size_t positions_stride) {
  const std::size_t len = record.size();
  if (len < 4) return truncated("SOA n_atoms");
  SoaRecordRef out;
  out.n_atoms = load_le<std::uint32_t>(record.data());
  std::size_t positions_len = 0;
  if (__builtin_mul_overflow(out.n_atoms, positions_stride, &positions_len)) {
    return invalid_data("SOA positions byte length overflow");
  }
  if (positions_len > std::numeric_limits<std::size_t>::max() - 4) {
    return invalid_data("SOA positions offset overflow");
  }
  if (4 + positions_len > len) return truncated("SOA positions");
  const std::size_t numbers_at = 4 + positions_len;
  if (len - numbers_at < out.n_atoms) return truncated("SOA atomic_numbers");
  const std::size_t numbers_end = numbers_at + out.n_atoms;
  if (len - numbers_end < 2) return truncated("SOA n_sections");
  out.positions = record.subspan(4, positions_len);
  out.atomic_numbers = record.subspan(numbers_at, out.n_atoms);

  const std::size_t n_sections = load_le<std::uint16_t>(record.data() + numbers_end);
  out.sections.reserve(n_sections);
  ByteReader r(record.subspan(numbers_end + 2));
  for (std::size_t i = 0; i < n_sections; ++i) {
    SoaSectionRef section;
    const auto kind = r.u8();
    if (!kind) return truncated("SOA section kind");
    const auto key_len = r.u8();
    if (!key_len) return truncated("SOA section key length");
    const auto key = r.take(*key_len);
    if (!key) return truncated("SOA section key");
    if (!is_valid_utf8(*key)) return invalid_data("Invalid UTF-8 in SOA section key");
    const auto tag = r.u8();
    if (!tag) return truncated("SOA section type tag");
    const auto payload_len = r.u32();
    if (!payload_len) return truncated("SOA section payload length");
    const auto payload = r.take(*payload_len);
    if (!payload) return truncated("SOA section payload");
    section.key = {reinterpret_cast<const char*>(key->data()), key->size()};
    section.payload = *payload;
    section.kind = *kind;
    section.type_tag = *tag;
    out.sections.push_back(section);
  }
  return out;
}

Result<SectionSchema> section_schema_from_ref(const SoaSectionRef& section, std::size_t n_atoms) {
  SectionSchema out;
  out.kind = section.kind;
  out.type_tag = section.type_tag;
  out.per_atom = section_is_per_atom(section.kind, section.key);
  const std::uint8_t tag = section.type_tag;
  const std::size_t len = section.payload.size();

  if (tag == st::kTagString || tag == st::kTagNull) {
    out.elem_bytes = 0;
    out.slot_bytes = 0;
  } else if (st::is_tensor_tag(tag)) {
    out.elem_bytes = st::kElemBytes[tag];
    out.slot_bytes = 0;
  } else if (is_fixed_size_tag(tag)) {
    out.elem_bytes = st::kElemBytes[tag];
    out.slot_bytes = out.per_atom ? out.elem_bytes : len;
  } else if (out.per_atom) {
    return invalid_data("Unsupported per-atom section type tag " + std::to_string(tag) +
                        " for key " + quoted(section.key));
  } else {
    out.elem_bytes = len;
    out.slot_bytes = len;
  }

  if (is_fixed_size_tag(tag)) {
    CORVELIN_RETURN_IF_ERROR(check_fixed_section(section, out.per_atom, out.elem_bytes, n_atoms));
  } else if (tag == st::kTagString) {
    if (!is_valid_utf8(section.payload)) {
      return invalid_data("Invalid UTF-8 in section " + quoted(section.key));
    }
    if (out.per_atom) {
      return invalid_data("String section " + quoted(section.key) +
                          " cannot be per-atom in flat extraction");
    }
  } else if (tag == st::kTagNull) {
    if (len != 0) {
      return invalid_data("Section " + quoted(section.key) + " has invalid payload length " +
                          std::to_string(len) + " (expected 0)");
    }
  } else if (st::is_tensor_tag(tag)) {
    CORVELIN_RETURN_IF_ERROR(check_tensor_section(section, out.per_atom, n_atoms));
  }
  out.key = std::string(section.key);
  return out;
}

}  // namespace corvelin::py
