// A stacked batch as record parts, and the schema of its records.
#include "corvelin/storage/stacked_batch.hpp"

#include <algorithm>
#include <string>

namespace corvelin::storage {

Status StackedBatch::parts(std::size_t i, PartsScratch& scratch) const {
  SoaRecordParts& parts = scratch.parts;
  parts.positions_type = positions_type;
  parts.positions = positions.of(i);
  parts.atomic_numbers = atomic_numbers.of(i);
  BuiltinPayloads payloads;
  for (const Builtin b : kBuiltinSchemaOrder) {
    const std::optional<StackedPayloads>& field = builtins[static_cast<std::size_t>(b)];
    if (!field) continue;
    ByteSpan bytes = field->of(i);
    if (b == Builtin::Pbc) {
      for (std::size_t k = 0; k < scratch.pbc.size(); ++k) scratch.pbc[k] = bytes[k] != 0 ? 1 : 0;
      bytes = scratch.pbc;
    }
    payloads[b] = TaggedPayload{bytes, field->type_tag};
  }
  parts.builtins = builtin_sections(payloads);  // borrows the payloads' bytes only
  scratch.custom.clear();
  for (const StackedSection& s : custom) {
    scratch.custom.push_back({s.key, s.payloads.of(i), s.kind, s.payloads.type_tag});
  }
  parts.custom = scratch.custom;
  parts.custom_heads = {};
  return {};
}

bool StackedBatch::uniform() const {
  const auto texts = [](const StackedPayloads& p) { return p.texts != nullptr; };
  const auto& name = builtins[static_cast<std::size_t>(Builtin::Name)];
  return !(name && texts(*name)) && std::none_of(custom.begin(), custom.end(),
                                                 [&](const auto& s) { return texts(s.payloads); });
}

Result<DatabaseSchema> stacked_batch_schema(const StackedBatch& batch) {
  DatabaseSchema schema;
  schema.positions_type = batch.positions_type;
  if (batch.batch == 0) return schema;
  auto add = [&](SectionKind kind, std::string_view key, const StackedPayloads& p) -> Status {
    const ByteSpan first = p.of(0);
    CORVELIN_ASSIGN_OR_RETURN(
        const SchemaEntry e, schema_entry(kind, key, p.type_tag, first.size(), first, batch.atoms));
    schema.sections.push_back(
        {std::string(key), kind, e.type_tag, e.per_atom, e.elem_bytes, e.slot_bytes});
    return {};
  };
  for (const Builtin b : kBuiltinSchemaOrder) {
    if (const auto& field = batch.builtins[static_cast<std::size_t>(b)]) {
      CORVELIN_RETURN_IF_ERROR(add(kKindBuiltin, builtin_key(b), *field));
    }
  }
  for (const StackedSection& s : batch.custom) {
    CORVELIN_RETURN_IF_ERROR(add(s.kind, s.key, s.payloads));
  }
  return schema;
}

}  // namespace corvelin::storage
