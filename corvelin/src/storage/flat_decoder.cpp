// Flat retrieval: the decode of one record into its rows, with or without a parse.
#include "storage/flat_decoder.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

namespace corvelin::storage {
namespace {

// Orders sections as the schema lock does: by kind, then by key bytes as unsigned values.
bool section_less(SectionKind a_kind, std::string_view a_key, SectionKind b_kind,
                  std::string_view b_key) {
  return a_kind != b_kind ? a_kind < b_kind : key_bytes_less(a_key, b_key);
}

void copy_into(const FlatBuffer& buffer, std::size_t at, ByteSpan bytes) {
  if (!bytes.empty()) std::memcpy(buffer.data() + at, bytes.data(), bytes.size());
}

std::unexpected<Error> count_mismatch(std::size_t i, std::uint32_t count, std::size_t got) {
  return invalid_data("Atom count mismatch for molecule " + std::to_string(i) + ": index has " +
                      std::to_string(count) + ", record has " + std::to_string(got));
}

std::unexpected<Error> tag_mismatch(std::size_t i, std::string_view key) {
  return invalid_data("SOA schema mismatch at molecule " + std::to_string(i) + " for section " +
                      quoted(key));
}

Status check_length(std::string_view key, std::size_t got, std::size_t expected) {
  if (got == expected) return {};
  return invalid_data("Section " + quoted(key) + " has invalid payload length " +
                      std::to_string(got) + " (expected " + std::to_string(expected) + ")");
}

// The payload length a per-atom section of `n_atoms` atoms must have, or none on overflow.
std::optional<std::size_t> per_atom_length(std::size_t n_atoms, std::size_t elem_bytes) {
  std::size_t expected = 0;
  if (__builtin_mul_overflow(n_atoms, elem_bytes, &expected)) return std::nullopt;
  return expected;
}

}  // namespace

RecordLayout RecordLayout::of(ByteSpan record, const SoaRecordRef& parsed) {
  RecordLayout layout;
  layout.length_ = record.size();
  layout.n_atoms_ = parsed.n_atoms;
  layout.positions_len_ = parsed.positions.size();
  // The stretches before, between and after the pieces: the atom count, then the section
  // count with the first section's head, each later head, and whatever follows the last one.
  std::size_t at = 0;
  auto add_head = [&](std::size_t end) {
    layout.heads_.push_back({at, end - at});
    layout.head_bytes_.insert(layout.head_bytes_.end(), record.begin() + at, record.begin() + end);
  };
  add_head(4);
  at = 4 + parsed.positions.size() + parsed.atomic_numbers.size();
  layout.payloads_.reserve(parsed.sections.size());
  layout.ids_.reserve(parsed.sections.size());
  for (const SoaSectionRef& section : parsed.sections) {
    const std::size_t offset = static_cast<std::size_t>(section.payload.data() - record.data());
    add_head(offset);
    layout.payloads_.push_back({offset, section.payload.size()});
    layout.ids_.push_back({section.kind, section.type_tag, std::string(section.key)});
    at = offset + section.payload.size();
  }
  add_head(record.size());
  return layout;
}

bool RecordLayout::matches(ByteSpan record) const {
  if (record.size() != length_) return false;
  const std::uint8_t* expected = head_bytes_.data();
  for (const Range& head : heads_) {
    if (std::memcmp(record.data() + head.offset, expected, head.length) != 0) return false;
    expected += head.length;
  }
  return true;
}

FlatDecoder::FlatDecoder(FlatBatch& batch, std::span<const std::uint64_t> offsets,
                         std::size_t stride, bool keyed, Mode mode,
                         const std::optional<RecordLayout>& first)
    : batch_(batch),
      offsets_(offsets),
      stride_(stride),
      keyed_(keyed),
      write_(mode == Mode::kWrite) {
  if (!keyed_) {
    if (first && layout_fits(*first)) layout_ = first;
    return;
  }
  places_.reserve(batch.schema.size());
  for (std::size_t j = 0; j < batch.schema.size(); ++j) {
    places_.push_back({batch.schema[j].kind, batch.schema[j].key, j});
  }
  std::sort(places_.begin(), places_.end(), [](const KeyedPlace& a, const KeyedPlace& b) {
    return section_less(a.kind, a.key, b.kind, b.key);
  });
}

bool FlatDecoder::layout_fits(const RecordLayout& layout) const {
  const std::vector<SectionSchema>& schema = batch_.schema;
  if (layout.section_count() != schema.size()) return false;
  for (std::size_t j = 0; j < schema.size(); ++j) {
    const SectionSchema& s = schema[j];
    const RecordLayout::SectionId& id = layout.ids_[j];
    if (id.kind != s.kind || id.key != s.key || id.type_tag != s.type_tag) return false;
    if (is_tensor_tag(s.type_tag)) continue;
    const std::size_t len = layout.payloads_[j].length;
    if (s.per_atom) {
      if (per_atom_length(layout.n_atoms(), s.elem_bytes) != len) return false;
    } else if (s.slot_bytes != 0 && len != s.slot_bytes) {
      return false;
    }
  }
  return true;
}

Status FlatDecoder::decode_flat_molecule(std::size_t i, ByteSpan record) const {
  const std::uint32_t count = batch_.n_atoms[i];
  if (layout_ && layout_->n_atoms() == count && layout_->matches(record)) {
    return decode_repeated(i, record);
  }
  // One parse per thread, reused, so that decoding allocates no section list per molecule.
  thread_local SoaRecordRef parsed;
  CORVELIN_RETURN_IF_ERROR(parse_mol_fast_soa_into(record, stride_, parsed));
  if (parsed.n_atoms != count) return count_mismatch(i, count, parsed.n_atoms);
  // offsets_[i] + count <= total atoms, and total atoms x stride was sized without overflow.
  if (write_) {
    const std::size_t first = offsets_[i];
    copy_into(batch_.positions, first * stride_, parsed.positions);
    copy_into(batch_.atomic_numbers, first, parsed.atomic_numbers);
  }
  const std::vector<SectionSchema>& schema = batch_.schema;
  if (!keyed_ && parsed.sections.size() != schema.size()) {
    return invalid_data("SOA schema mismatch for molecule " + std::to_string(i) + ": expected " +
                        std::to_string(schema.size()) + " sections, got " +
                        std::to_string(parsed.sections.size()));
  }
  for (std::size_t j = 0; j < parsed.sections.size(); ++j) {
    const SoaSectionRef& section = parsed.sections[j];
    CORVELIN_ASSIGN_OR_RETURN(const std::size_t place, place_of(i, j, section));
    if (section.type_tag != schema[place].type_tag) return tag_mismatch(i, section.key);
    CORVELIN_RETURN_IF_ERROR(store(i, parsed.n_atoms, section.payload, place));
  }
  return {};
}

Status FlatDecoder::decode_repeated(std::size_t i, ByteSpan record) const {
  const RecordLayout& layout = *layout_;
  if (write_) {
    const std::size_t first = offsets_[i];
    copy_into(batch_.positions, first * stride_, layout.positions(record));
    copy_into(batch_.atomic_numbers, first, layout.atomic_numbers(record));
  }
  // Every section is in its schema place with its type tag and a length that fits (the layout
  // was checked once): only the checks of the payloads' contents remain, made by store.
  for (std::size_t j = 0; j < layout.section_count(); ++j) {
    CORVELIN_RETURN_IF_ERROR(store(i, layout.n_atoms(), layout.payload(record, j), j));
  }
  return {};
}

Result<std::size_t> FlatDecoder::place_of(std::size_t i, std::size_t j,
                                          const SoaSectionRef& section) const {
  if (!keyed_) {
    const SectionSchema& expected = batch_.schema[j];
    if (section.kind != expected.kind || section.key != expected.key) {
      return invalid_data("SOA schema order mismatch at molecule " + std::to_string(i) +
                          " for section " + quoted(section.key));
    }
    return j;
  }
  const auto it = std::lower_bound(places_.begin(), places_.end(), section,
                                   [](const KeyedPlace& p, const SoaSectionRef& s) {
                                     return section_less(p.kind, p.key, s.kind, s.key);
                                   });
  if (it == places_.end() || it->kind != section.kind || it->key != section.key) {
    return invalid_data("Unexpected SOA section " + quoted(section.key) + " in molecule " +
                        std::to_string(i));
  }
  return it->place;
}

Status FlatDecoder::store(std::size_t i, std::size_t n_atoms, ByteSpan payload,
                          std::size_t place) const {
  const SectionSchema& s = batch_.schema[place];
  FlatColumn* const column = write_ ? &batch_.columns[place] : nullptr;
  if (is_tensor_tag(s.type_tag)) {
    CORVELIN_RETURN_IF_ERROR(tensor_shape_from_payload(s.type_tag, payload));
    if (column) column->tensors[i].emplace(payload.begin(), payload.end());
    return {};
  }
  if (s.per_atom) {
    const std::optional<std::size_t> expected = per_atom_length(n_atoms, s.elem_bytes);
    if (!expected) return invalid_data("Section " + quoted(s.key) + " payload length overflow");
    CORVELIN_RETURN_IF_ERROR(check_length(s.key, payload.size(), *expected));
    // The column holds elem_bytes x total atoms bytes, sized without overflow.
    if (column && s.slot_bytes != 0) copy_into(column->fixed, s.elem_bytes * offsets_[i], payload);
  } else if (s.slot_bytes != 0) {
    // A column left unallocated has a slot longer than this record: the check refuses it.
    CORVELIN_RETURN_IF_ERROR(check_length(s.key, payload.size(), s.slot_bytes));
    if (column) copy_into(column->fixed, s.slot_bytes * i, payload);  // i < n; slot x n sized
  }
  if (s.type_tag == kTagString) {
    if (!is_valid_utf8(payload)) return invalid_data("Invalid UTF-8 in section " + quoted(s.key));
    if (column) {
      column->strings[i].emplace(reinterpret_cast<const char*>(payload.data()), payload.size());
    }
  }
  return {};
}

}  // namespace corvelin::storage
