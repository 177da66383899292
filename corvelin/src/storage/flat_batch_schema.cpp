// Flat retrieval: the output buffers, and the request schema's comparison with the lock.
#include <algorithm>
#include <string>

#include "corvelin/storage/flat_batch.hpp"
#include "corvelin/storage/soa.hpp"

namespace corvelin::storage {
namespace {

// a x b, or "Flat output size overflow for {what}".
Result<std::size_t> output_size(std::size_t a, std::size_t b, std::string_view what) {
  std::size_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) {
    return invalid_data("Flat output size overflow for " + std::string(what));
  }
  return product;
}

// One column per schema section of `batch`, as allocate_flat_buffers describes.
Status allocate_columns(FlatBatch& batch, std::uint64_t longest_record, bool keyed) {
  const std::size_t n = batch.n_atoms.size();
  batch.columns.resize(batch.schema.size());
  for (std::size_t j = 0; j < batch.schema.size(); ++j) {
    const SectionSchema& s = batch.schema[j];
    FlatColumn& column = batch.columns[j];
    if (is_tensor_tag(s.type_tag)) {
      column.tensors.resize(n);
      continue;
    }
    if (s.type_tag == kTagString || s.type_tag == kTagNull) column.strings.resize(n);
    if (s.slot_bytes == 0) continue;
    const std::string what = "section " + quoted(s.key);
    CORVELIN_ASSIGN_OR_RETURN(const std::size_t len,
                              s.per_atom ? output_size(s.elem_bytes, batch.total_atoms, what)
                                         : output_size(s.slot_bytes, n, what));
    if (!s.per_atom && s.slot_bytes > longest_record) {
      column.zero_bytes = len;
      continue;
    }
    CORVELIN_ASSIGN_OR_RETURN(
        column.fixed, keyed ? FlatBuffer::zeroed(len, what) : FlatBuffer::uninitialized(len, what));
  }
  return {};
}

}  // namespace

Status allocate_flat_buffers(FlatBatch& batch, std::size_t positions_stride,
                             std::uint64_t longest_record, bool keyed) {
  return guard_allocation([&]() -> Status {
    const std::size_t total = batch.total_atoms;
    CORVELIN_ASSIGN_OR_RETURN(const std::size_t positions_len,
                              output_size(total, positions_stride, "positions"));
    // Every molecule writes its positions and atomic numbers, in both modes.
    CORVELIN_ASSIGN_OR_RETURN(batch.positions,
                              FlatBuffer::uninitialized(positions_len, "positions"));
    CORVELIN_ASSIGN_OR_RETURN(batch.atomic_numbers,
                              FlatBuffer::uninitialized(total, "atomic_numbers"));
    return allocate_columns(batch, longest_record, keyed);
  });
}

bool schema_matches_lock(std::span<const SectionSchema> derived, const SchemaSections& lock) {
  if (derived.size() != lock.size()) return false;
  // Both in lock order; equal lists of distinct sections then match entry by entry.
  std::vector<const SectionSchema*> sorted;
  sorted.reserve(derived.size());
  for (const SectionSchema& s : derived) sorted.push_back(&s);
  std::sort(sorted.begin(), sorted.end(), [](const SectionSchema* a, const SectionSchema* b) {
    return a->kind != b->kind ? a->kind < b->kind : key_bytes_less(a->key, b->key);
  });
  auto it = sorted.begin();
  for (const auto& [id, entry] : lock) {
    const SectionSchema& s = **it++;
    if (s.kind != id.kind || s.key != id.key || s.type_tag != entry.type_tag ||
        s.per_atom != entry.per_atom || s.elem_bytes != entry.elem_bytes ||
        s.slot_bytes != entry.slot_bytes) {
      return false;
    }
  }
  return true;
}

Status check_locked_section(const SectionSchema& s) {
  const std::string name = "Locked section " + quoted(s.key);
  if (s.type_tag > kMaxTypeTag) {
    return invalid_data(name + " has unsupported type tag " + std::to_string(s.type_tag));
  }
  const std::size_t elem = kElemBytes[s.type_tag];
  if (s.elem_bytes != elem) {
    return invalid_data(name + " has element size " + std::to_string(s.elem_bytes) + " (expected " +
                        std::to_string(elem) + ")");
  }
  const bool per_atom = is_per_atom_section(s.kind, s.key);
  if (s.per_atom != per_atom) {
    return invalid_data(name + " has per_atom " + (s.per_atom ? "true" : "false") + " (expected " +
                        (per_atom ? "true" : "false") + ")");
  }
  const bool variable =
      s.type_tag == kTagString || s.type_tag == kTagNull || is_tensor_tag(s.type_tag);
  const bool slot_ok = variable     ? s.slot_bytes == 0
                       : s.per_atom ? s.slot_bytes == 0 || s.slot_bytes == elem
                                    : s.slot_bytes <= kMaxSectionPayloadBytes;
  if (!slot_ok) {
    return invalid_data(name + " has slot size " + std::to_string(s.slot_bytes) + " for type tag " +
                        std::to_string(s.type_tag));
  }
  return {};
}

}  // namespace corvelin::storage
