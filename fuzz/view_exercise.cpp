#include "view_exercise.hpp"

#include <algorithm>
#include <numeric>

#include "fuzz_support.hpp"

namespace corvelin::fuzz {
namespace {

using storage::Builtin;
using storage::BuiltinForm;
using storage::SoaMoleculeView;

// Atoms looked at one by one; a damaged count costs no more than this.
constexpr std::size_t kMaxAtomsAt = 64;

std::uint64_t sum(ByteSpan bytes) {
  return std::accumulate(bytes.begin(), bytes.end(), std::uint64_t{0});
}

std::uint64_t decode_builtin(const SoaMoleculeView& view, Builtin b) {
  const auto& span = view.slot(b);
  if (!span) return 0;
  const ByteSpan payload = view.builtin_payload(*span);
  const std::string_view key = storage::builtin_key(b);
  std::uint64_t touched = sum(payload);
  switch (storage::builtin_info(b).form) {
    case BuiltinForm::kAtomVec3:
      touched += storage::py_decode_vec3_data(payload, span->type_tag, key).has_value();
      break;
    case BuiltinForm::kMat3:
      touched += storage::py_decode_mat3_data(payload, span->type_tag, key).has_value();
      break;
    case BuiltinForm::kScalar:
      touched += storage::decode_energy_payload(payload, span->type_tag).has_value();
      break;
    default:
      touched += storage::decode_property_value(span->type_tag, payload).has_value();
  }
  const auto section =
      storage::database_schema_section(0, key, span->type_tag, payload.size(), view.n_atoms());
  return touched + section.has_value();
}

std::uint64_t decode_custom(const SoaMoleculeView& view) {
  std::uint64_t touched = 0;
  for (const storage::LazySection& section : view.custom_sections()) {
    const ByteSpan payload = view.section_payload(section);
    touched += sum(payload) + storage::decode_property_value(section.type_tag, payload).has_value();
    const auto key = view.lazy_section_key(section);
    if (!key) continue;
    const auto found = view.find_custom_section(section.kind, *key);
    check(!found || (*found && (*found)->kind == section.kind),
          "a section's own key finds a section of its kind");
    touched += storage::database_schema_section(section.kind, *key, section.type_tag,
                                                payload.size(), view.n_atoms())
                   .has_value();
  }
  return touched;
}

// The record of a materialized view, serialized again, reads back to the same record.
void check_round_trip(const SoaMoleculeView& view, std::uint32_t record_format) {
  const auto molecule = view.materialize();
  if (!molecule) return;
  const auto record = storage::serialize_molecule_soa(*molecule, record_format);
  if (!record) return;
  const auto context = storage::SoaContext::for_record_format(
      record_format, record_format == 3 ? std::optional(view.positions_type()) : std::nullopt);
  if (!context) return;
  const auto again = SoaMoleculeView::from_bytes(*record, *context);
  check(again.has_value(), "a serialized molecule parses");
  const auto molecule_again = again->materialize();
  check(molecule_again.has_value(), "a serialized molecule materializes");
  check(storage::serialize_molecule_soa(*molecule_again, record_format) == record,
        "a serialized molecule reads back to the same record");
}

}  // namespace

std::uint64_t exercise_view(const SoaMoleculeView& view, std::uint32_t record_format) {
  std::uint64_t touched = sum(view.bytes()) + sum(view.positions()) + sum(view.atomic_numbers());
  for (const Builtin b : storage::kBuiltinSchemaOrder) touched += decode_builtin(view, b);
  touched += decode_custom(view);
  if (auto pbc = view.pbc(); pbc && *pbc) touched += (*pbc)->at(0);
  if (auto energy = view.energy(); energy && *energy) touched += **energy != 0;
  const std::size_t atoms = std::min(view.n_atoms(), kMaxAtomsAt);
  for (std::size_t i = 0; i < atoms; ++i) {
    const auto atom = view.atom_at(i);
    check(!atom || atom->has_value(), "an atom below the count is there");
    if (atom && *atom) touched += (*atom)->atomic_number;
  }
  const auto past = view.atom_at(view.n_atoms());
  check(!past || !past->has_value(), "no atom at the count");
  const auto same = view.same_schema_as(view);
  check(!same || *same, "a view has its own layout");
  touched += view.database_schema().has_value();
  const std::size_t stride = view.positions_type() == storage::kTagVec3F64 ? 24 : 12;
  if (auto fast = storage::parse_mol_fast_soa(view.bytes(), stride); fast) {
    check(fast->n_atoms == view.n_atoms(), "both parses read one atom count");
    for (const storage::SoaSectionRef& section : fast->sections) {
      touched += storage::section_schema_from_ref(section, fast->n_atoms).has_value();
    }
  }
  check_round_trip(view, record_format);
  return touched;
}

}  // namespace corvelin::fuzz
