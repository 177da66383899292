// The decoding context of an open database and the schema of a record view.
#include "soa_database.hpp"

#include <limits>
#include <optional>
#include <string>

#include "corvelin/storage/database.hpp"
#include "corvelin/storage/dtypes.hpp"

namespace corvelin::py {
namespace {

namespace st = storage;

std::string quoted(std::string_view key) { return "'" + std::string(key) + "'"; }

bool has_unchecked_length(std::uint8_t tag) {
  return tag == st::kTagString || tag == st::kTagNull || st::is_tensor_tag(tag);
}

}  // namespace

Result<SoaContext> soa_context_from_database(const storage::AtomDatabase& db) {
  std::optional<std::uint8_t> positions_type;
  if (db.schema_lock()) positions_type = db.schema_lock()->positions_type;
  return SoaContext::for_record_format(db.record_format(), positions_type);
}

PyResult<storage::DatabaseSchemaSection> database_schema_section(std::uint8_t kind,
                                                                 std::string_view key,
                                                                 std::uint8_t type_tag,
                                                                 std::size_t payload_len,
                                                                 std::size_t n_atoms) {
  st::DatabaseSchemaSection section;
  section.per_atom = section_is_per_atom(kind, key);
  if (type_tag > st::kMaxTypeTag) {
    return value_error("Unsupported section type tag " + std::to_string(type_tag) + " for " +
                       quoted(key));
  }
  section.elem_bytes = st::kElemBytes[type_tag];
  if (has_unchecked_length(type_tag)) {
    section.slot_bytes = 0;
  } else if (section.per_atom) {
    if (n_atoms != 0 && section.elem_bytes > std::numeric_limits<std::size_t>::max() / n_atoms) {
      return value_error("Section " + quoted(key) + " payload length overflow");
    }
    const std::size_t expected = n_atoms * section.elem_bytes;
    if (payload_len != expected) {
      return value_error("Section " + quoted(key) + " has invalid payload length " +
                         std::to_string(payload_len) + " (expected " + std::to_string(expected) +
                         ")");
    }
    section.slot_bytes = section.elem_bytes;
  } else {
    section.slot_bytes = payload_len;
  }
  section.key = std::string(key);
  section.kind = kind;
  section.type_tag = type_tag;
  return section;
}

PyResult<storage::DatabaseSchema> database_schema(const SoaMoleculeView& view) {
  static constexpr BuiltinSlot kOrder[] = {
      BuiltinSlot::Energy, BuiltinSlot::Forces, BuiltinSlot::Charges, BuiltinSlot::Velocities,
      BuiltinSlot::Cell,   BuiltinSlot::Stress, BuiltinSlot::Pbc,     BuiltinSlot::Name};
  st::DatabaseSchema schema;
  for (const BuiltinSlot slot : kOrder) {
    const std::optional<SectionSpan>& span = view.slot(slot);
    if (!span) continue;
    CORVELIN_ASSIGN_OR_RETURN(auto section,
                              database_schema_section(st::kKindBuiltin, builtin_slot_key(slot),
                                                      span->type_tag, span->len, view.n_atoms()));
    schema.sections.push_back(std::move(section));
  }
  for (const LazySection& custom : view.custom_sections()) {
    CORVELIN_ASSIGN_OR_RETURN(const std::string_view key, view.lazy_section_key(custom));
    CORVELIN_ASSIGN_OR_RETURN(
        auto section, database_schema_section(custom.kind, key, custom.type_tag, custom.payload_len,
                                              view.n_atoms()));
    schema.sections.push_back(std::move(section));
  }
  schema.positions_type = view.positions_type();
  return schema;
}

}  // namespace corvelin::py
