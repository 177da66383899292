// Record views: decoding context, structural parse and the small accessors.
#include "soa.hpp"

#include <limits>
#include <string>

#include "corvelin/storage/database.hpp"

namespace corvelin::py {
namespace {

constexpr std::array<std::string_view, kBuiltinSlotCount> kBuiltinKeys = {
    "forces", "energy", "cell", "stress", "charges", "velocities", "pbc", "name"};

// The slot of a kind-0 key, or nothing for a key that is not a builtin name.
std::optional<std::size_t> builtin_slot_index(std::string_view key) {
  for (std::size_t i = 0; i < kBuiltinKeys.size(); ++i) {
    if (kBuiltinKeys[i] == key) return i;
  }
  return std::nullopt;
}

std::string_view as_text(ByteSpan bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string unsupported_positions_type(std::uint8_t tag) {
  return "Unsupported positions type tag " + std::to_string(tag);
}

}  // namespace

std::string_view builtin_slot_key(BuiltinSlot slot) {
  return kBuiltinKeys[static_cast<std::size_t>(slot)];
}

Result<SoaContext> SoaContext::for_record_format(std::uint32_t record_format,
                                                 std::optional<std::uint8_t> positions_type) {
  if (record_format == 2) return SoaContext{12, storage::kTagVec3F32};
  if (record_format != 3) return std::unexpected(storage::unsupported_record_format(record_format));
  if (!positions_type) return invalid_data("Missing positions dtype for record format 3");
  if (*positions_type == storage::kTagVec3F32) return SoaContext{12, storage::kTagVec3F32};
  if (*positions_type == storage::kTagVec3F64) return SoaContext{24, storage::kTagVec3F64};
  return invalid_data(unsupported_positions_type(*positions_type));
}

Result<SoaContext> SoaContext::from_database(const storage::AtomDatabase& database) {
  const auto& lock = database.schema_lock();
  return for_record_format(database.record_format(),
                           lock ? lock->positions_type : std::optional<std::uint8_t>());
}

ByteSpan SoaBytes::as_slice() const {
  if (const auto* shared = std::get_if<Shared>(&value_)) return shared->bytes();
  return std::get<Owned>(value_);
}

Result<SoaMoleculeView> SoaMoleculeView::from_storage(SoaBytes bytes, std::size_t positions_stride,
                                                      std::uint8_t positions_type) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  SoaMoleculeView view(std::move(bytes));
  const ByteSpan record = view.bytes();
  const std::size_t len = record.size();
  if (len < 6) return invalid_data("SOA record too small");

  const std::size_t n_atoms = load_le<std::uint32_t>(record.data());
  std::size_t positions_len = 0;
  if (__builtin_mul_overflow(n_atoms, positions_stride, &positions_len) ||
      positions_len > kMax - 4) {
    return invalid_data("SOA positions overflow");
  }
  if (4 + positions_len > len) return invalid_data("SOA record truncated at positions");
  std::size_t numbers_end = 0;
  if (__builtin_add_overflow(4 + positions_len, n_atoms, &numbers_end)) {
    return invalid_data("SOA atomic_numbers overflow");
  }
  if (numbers_end > len || len - numbers_end < 2) {
    return invalid_data("SOA record truncated at atomic_numbers");
  }

  const std::size_t n_sections = load_le<std::uint16_t>(record.data() + numbers_end);
  std::size_t pos = numbers_end + 2;
  for (std::size_t s = 0; s < n_sections; ++s) {
    if (len - pos < 2) return invalid_data("SOA section header truncated");
    const std::uint8_t kind = record[pos];
    const std::uint8_t key_len = record[pos + 1];
    const std::size_t key_offset = pos + 2;
    if (len - key_offset < key_len) return invalid_data("SOA section key truncated");
    const std::size_t key_end = key_offset + key_len;
    if (len - key_end < 5) return invalid_data("SOA section header truncated");
    const std::uint8_t type_tag = record[key_end];
    const std::size_t payload_len = load_le<std::uint32_t>(record.data() + key_end + 1);
    const std::size_t payload_offset = key_end + 5;
    std::size_t payload_end = 0;
    if (__builtin_add_overflow(payload_offset, payload_len, &payload_end)) {
      return invalid_data("SOA section payload overflow");
    }
    if (payload_end > len) return invalid_data("SOA section payload truncated");

    const auto slot = kind == storage::kKindBuiltin
                          ? builtin_slot_index(as_text(record.subspan(key_offset, key_len)))
                          : std::nullopt;
    if (slot) {
      view.slots_[*slot] = SectionSpan{payload_offset, payload_len, type_tag};
    } else {
      view.custom_sections_.push_back(
          LazySection{key_offset, payload_offset, payload_len, kind, key_len, type_tag});
    }
    pos = payload_end;
  }

  view.n_atoms_ = n_atoms;
  view.positions_offset_ = 4;
  view.positions_len_ = positions_len;
  view.atomic_numbers_offset_ = 4 + positions_len;
  view.positions_type_ = positions_type;
  return view;
}

PyResult<SoaMoleculeView> SoaMoleculeView::from_bytes(Bytes record, const SoaContext& context) {
  auto view =
      from_storage(SoaBytes(std::move(record)), context.positions_stride, context.positions_type);
  if (!view) return std::unexpected(PyErrValue::from_engine(view.error()));
  return std::move(*view);
}

PyResult<std::string_view> SoaMoleculeView::lazy_section_key(const LazySection& section) const {
  const ByteSpan key = bytes().subspan(section.key_offset, section.key_len);
  if (!is_valid_utf8(key)) return value_error("Invalid UTF-8 in section key");
  return as_text(key);
}

PyResult<std::optional<LazySection>> SoaMoleculeView::find_custom_section(
    std::uint8_t kind, std::string_view key) const {
  for (const LazySection& section : custom_sections_) {
    if (section.kind != kind) continue;
    auto section_key = lazy_section_key(section);
    if (!section_key) return std::unexpected(std::move(section_key).error());
    if (*section_key == key) return section;
  }
  return std::optional<LazySection>();
}

PyResult<std::optional<std::array<bool, 3>>> SoaMoleculeView::pbc() const {
  const auto& span = slot(BuiltinSlot::Pbc);
  if (!span) return std::nullopt;
  if (span->len != 3) return value_error("Invalid pbc payload length");
  const ByteSpan p = builtin_payload(*span);
  return std::array<bool, 3>{p[0] != 0, p[1] != 0, p[2] != 0};
}

PyResult<std::optional<double>> SoaMoleculeView::energy() const {
  const auto& span = slot(BuiltinSlot::Energy);
  if (!span) return std::nullopt;
  const ByteSpan p = builtin_payload(*span);
  if (span->type_tag == storage::kTagF64) {
    if (p.size() != 8) return value_error("Invalid f64 payload length");
    return load_le<double>(p.data());
  }
  if (span->type_tag == storage::kTagF32) {
    if (p.size() != 4) return value_error("Invalid f32 payload length");
    return static_cast<double>(load_le<float>(p.data()));
  }
  return value_error("Unsupported energy type tag " + std::to_string(span->type_tag));
}

PyResult<std::optional<Atom>> SoaMoleculeView::atom_at(std::size_t i) const {
  if (i >= n_atoms_) return std::nullopt;
  const ByteSpan pos = positions();
  // A positions type is readable only with the stride it was parsed with; any other pairing
  // would read past the positions.
  Atom atom;
  if (positions_type_ == storage::kTagVec3F32 && pos.size() == n_atoms_ * 12) {
    const std::uint8_t* p = pos.data() + 12 * i;
    atom.x = load_le<float>(p);
    atom.y = load_le<float>(p + 4);
    atom.z = load_le<float>(p + 8);
  } else if (positions_type_ == storage::kTagVec3F64 && pos.size() == n_atoms_ * 24) {
    const std::uint8_t* p = pos.data() + 24 * i;
    atom.x = static_cast<float>(load_le<double>(p));
    atom.y = static_cast<float>(load_le<double>(p + 8));
    atom.z = static_cast<float>(load_le<double>(p + 16));
  } else {
    return value_error(unsupported_positions_type(positions_type_));
  }
  atom.atomic_number = atomic_numbers()[i];
  return atom;
}

PyResult<bool> SoaMoleculeView::same_schema_as(const SoaMoleculeView& other) const {
  if (positions_type_ != other.positions_type_) return false;
  for (BuiltinSlot s : kSchemaSlotOrder) {
    if (slot(s) != other.slot(s)) return false;
  }
  if (custom_sections_.size() != other.custom_sections_.size()) return false;
  for (std::size_t i = 0; i < custom_sections_.size(); ++i) {
    const LazySection& a = custom_sections_[i];
    const LazySection& b = other.custom_sections_[i];
    if (a.kind != b.kind || a.type_tag != b.type_tag || a.payload_len != b.payload_len) {
      return false;
    }
    auto key_a = lazy_section_key(a);
    if (!key_a) return std::unexpected(std::move(key_a).error());
    auto key_b = other.lazy_section_key(b);
    if (!key_b) return std::unexpected(std::move(key_b).error());
    if (*key_a != *key_b) return false;
  }
  return true;
}

}  // namespace corvelin::py
