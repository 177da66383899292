// Record views: schemas of stored records and the borrowed parse of flat retrieval.
#include <string>

#include "corvelin/storage/record_view.hpp"

namespace corvelin::storage {
namespace {

Result<SectionSchema> section_schema(SchemaDerivation derivation, SectionKind kind,
                                     std::string_view key, TypeTag type_tag,
                                     std::size_t payload_len, std::optional<ByteSpan> payload,
                                     std::size_t n_atoms) {
  CORVELIN_ASSIGN_OR_RETURN(
      const SchemaEntry e,
      derive_section_entry(derivation, kind, key, type_tag, payload_len, payload, n_atoms));
  return SectionSchema{std::string(key), kind, e.type_tag, e.per_atom, e.elem_bytes, e.slot_bytes};
}

}  // namespace

Result<DatabaseSchemaSection> database_schema_section(SectionKind kind, std::string_view key,
                                                      TypeTag type_tag, std::size_t payload_len,
                                                      std::size_t n_atoms) {
  return section_schema(SchemaDerivation::kViewAppend, kind, key, type_tag, payload_len,
                        std::nullopt, n_atoms);
}

Result<DatabaseSchema> SoaMoleculeView::database_schema() const {
  DatabaseSchema schema;
  schema.sections.reserve(kBuiltinCount + custom_sections_.size());
  for (const Builtin b : kBuiltinSchemaOrder) {
    const auto& span = slot(b);
    if (!span) continue;
    CORVELIN_ASSIGN_OR_RETURN(
        DatabaseSchemaSection section,
        database_schema_section(kKindBuiltin, builtin_key(b), span->type_tag, span->len, n_atoms_));
    schema.sections.push_back(std::move(section));
  }
  for (const LazySection& custom : custom_sections_) {
    CORVELIN_ASSIGN_OR_RETURN(const std::string_view key, lazy_section_key(custom));
    CORVELIN_ASSIGN_OR_RETURN(
        DatabaseSchemaSection section,
        database_schema_section(custom.kind, key, custom.type_tag, custom.payload_len, n_atoms_));
    schema.sections.push_back(std::move(section));
  }
  schema.positions_type = positions_type_;
  return schema;
}

Status parse_mol_fast_soa_into(ByteSpan record, std::size_t positions_stride, SoaRecordRef& out) {
  out.sections.clear();
  auto walker = SoaSectionWalker::start(record, positions_stride);
  if (!walker) return invalid_data(std::string(soa_fault_text(kFastParseFaults, walker.error())));
  out.n_atoms = walker->n_atoms();
  out.positions = walker->positions();
  out.atomic_numbers = walker->atomic_numbers();
  out.sections.reserve(walker->section_count());
  while (!walker->done()) {
    const auto s = walker->next(/*check_key=*/true);
    if (!s) return invalid_data(std::string(soa_fault_text(kFastParseFaults, s.error())));
    out.sections.push_back({walker->text(s->key_offset, s->key_len),
                            record.subspan(s->payload_offset, s->payload_len), s->kind,
                            s->type_tag});
  }
  return {};
}

Result<SoaRecordRef> parse_mol_fast_soa(ByteSpan record, std::size_t positions_stride) {
  SoaRecordRef out;
  CORVELIN_RETURN_IF_ERROR(parse_mol_fast_soa_into(record, positions_stride, out));
  return out;
}

Result<SectionSchema> section_schema_from_ref(const SoaSectionRef& section, std::size_t n_atoms) {
  return section_schema(SchemaDerivation::kFlat, section.kind, section.key, section.type_tag,
                        section.payload.size(), section.payload, n_atoms);
}

}  // namespace corvelin::storage
