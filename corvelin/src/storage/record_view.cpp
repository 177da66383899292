// Record views: decoding context, structural parse and the small accessors.
#include "corvelin/storage/record_view.hpp"

#include <string>

#include "corvelin/storage/database.hpp"

namespace corvelin::storage {
namespace {

std::string_view as_text(ByteSpan bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

Result<SoaContext> SoaContext::for_record_format(std::uint32_t record_format,
                                                 std::optional<TypeTag> positions_type) {
  if (record_format == kRecordFormat2) return SoaContext{12, kTagVec3F32};
  CORVELIN_ASSIGN_OR_RETURN(const TypeTag tag,
                            resolve_supported_positions_type(record_format, positions_type));
  return SoaContext{storage::positions_stride(tag), tag};
}

Result<SoaContext> SoaContext::from_database(const AtomDatabase& database) {
  const auto& lock = database.schema_lock();
  return for_record_format(database.record_format(),
                           lock ? lock->positions_type : std::optional<TypeTag>());
}

ByteSpan SoaBytes::as_slice() const {
  if (const auto* shared = std::get_if<Shared>(&value_)) return shared->bytes();
  return std::get<Owned>(value_);
}

Result<SoaMoleculeView> SoaMoleculeView::from_storage(SoaBytes bytes, std::size_t positions_stride,
                                                      TypeTag positions_type) {
  SoaMoleculeView view(std::move(bytes));
  const ByteSpan record = view.bytes();
  if (record.size() < kRecordHeadBytes) return invalid_data("SOA record too small");
  auto walker = SoaSectionWalker::start(record, positions_stride);
  if (!walker) return invalid_data(std::string(soa_fault_text(kViewParseFaults, walker.error())));
  while (!walker->done()) {
    const auto s = walker->next(/*check_key=*/false);
    if (!s) return invalid_data(std::string(soa_fault_text(kViewParseFaults, s.error())));
    const auto builtin = s->kind == kKindBuiltin
                             ? builtin_of_key(walker->text(s->key_offset, s->key_len))
                             : std::nullopt;
    if (builtin) {
      // A later kind-0 section with the same key replaces the earlier one.
      view.slots_[static_cast<std::size_t>(*builtin)] =
          SectionSpan{s->payload_offset, s->payload_len, s->type_tag};
    } else {
      view.custom_sections_.push_back(*s);
    }
  }
  view.n_atoms_ = walker->n_atoms();
  view.positions_len_ = walker->positions_len();
  view.positions_type_ = positions_type;
  return view;
}

Result<SoaMoleculeView> SoaMoleculeView::from_bytes(Bytes record, const SoaContext& context) {
  return from_storage(SoaBytes(std::move(record)), context.positions_stride,
                      context.positions_type);
}

Result<std::string_view> SoaMoleculeView::lazy_section_key(const LazySection& section) const {
  const ByteSpan key = bytes().subspan(section.key_offset, section.key_len);
  if (!is_valid_utf8(key)) return decode_error("Invalid UTF-8 in section key");
  return as_text(key);
}

Result<std::optional<LazySection>> SoaMoleculeView::find_custom_section(
    SectionKind kind, std::string_view key) const {
  for (const LazySection& section : custom_sections_) {
    if (section.kind != kind) continue;
    CORVELIN_ASSIGN_OR_RETURN(const std::string_view section_key, lazy_section_key(section));
    if (section_key == key) return section;
  }
  return std::optional<LazySection>();
}

Result<std::optional<std::array<bool, 3>>> SoaMoleculeView::pbc() const {
  const auto& span = slot(Builtin::Pbc);
  if (!span) return std::nullopt;
  if (span->len != 3) return decode_error("Invalid pbc payload length");
  const ByteSpan p = builtin_payload(*span);
  return std::array<bool, 3>{p[0] != 0, p[1] != 0, p[2] != 0};
}

Result<std::optional<double>> SoaMoleculeView::energy() const {
  const auto& span = slot(Builtin::Energy);
  if (!span) return std::nullopt;
  CORVELIN_ASSIGN_OR_RETURN(const FloatScalarData value,
                            decode_energy_payload(builtin_payload(*span), span->type_tag));
  return std::visit([](auto v) { return static_cast<double>(v); }, value);
}

Result<std::optional<Atom>> SoaMoleculeView::atom_at(std::size_t i) const {
  if (i >= n_atoms_) return std::nullopt;
  const ByteSpan pos = positions();
  // A positions type is readable only with the stride it was parsed with; any other pairing
  // would read past the positions.
  Atom atom;
  if (positions_type_ == kTagVec3F32 && pos.size() == n_atoms_ * 12) {
    const std::uint8_t* p = pos.data() + 12 * i;
    atom.x = load_le<float>(p);
    atom.y = load_le<float>(p + 4);
    atom.z = load_le<float>(p + 8);
  } else if (positions_type_ == kTagVec3F64 && pos.size() == n_atoms_ * 24) {
    const std::uint8_t* p = pos.data() + 24 * i;
    atom.x = static_cast<float>(load_le<double>(p));
    atom.y = static_cast<float>(load_le<double>(p + 8));
    atom.z = static_cast<float>(load_le<double>(p + 16));
  } else {
    return decode_error("Unsupported positions type tag " + std::to_string(positions_type_));
  }
  atom.atomic_number = atomic_numbers()[i];
  return atom;
}

Result<bool> SoaMoleculeView::same_schema_as(const SoaMoleculeView& other) const {
  if (positions_type_ != other.positions_type_) return false;
  for (const Builtin b : kBuiltinSchemaOrder) {
    if (slot(b) != other.slot(b)) return false;
  }
  if (custom_sections_.size() != other.custom_sections_.size()) return false;
  for (std::size_t i = 0; i < custom_sections_.size(); ++i) {
    const LazySection& a = custom_sections_[i];
    const LazySection& b = other.custom_sections_[i];
    if (a.kind != b.kind || a.type_tag != b.type_tag || a.payload_len != b.payload_len) {
      return false;
    }
    CORVELIN_ASSIGN_OR_RETURN(const std::string_view key_a, lazy_section_key(a));
    CORVELIN_ASSIGN_OR_RETURN(const std::string_view key_b, other.lazy_section_key(b));
    if (key_a != key_b) return false;
  }
  return true;
}

}  // namespace corvelin::storage
