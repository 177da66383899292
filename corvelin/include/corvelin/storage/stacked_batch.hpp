// A stacked batch: many molecules of one atom count given as stacked arrays (slices of a
// caller's arrays, or of columns the caller owns), as a list of record parts for the raw
// record builder, and the schema its records are stored under.
//
// Everything is borrowed: the caller keeps the arrays, columns and texts alive and unchanged
// while the batch is used. A batch is read-only; parts() may run on many threads at once, each
// with its own scratch.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "corvelin/bytes.hpp"
#include "corvelin/error.hpp"
#include "corvelin/storage/dtypes.hpp"
#include "corvelin/storage/schema.hpp"
#include "corvelin/storage/soa.hpp"

namespace corvelin::storage {

// One field of every molecule of a batch: molecule i's payload is the `stride` bytes at
// data + i x stride, or for a text field texts[i].
struct StackedPayloads {
  const std::uint8_t* data = nullptr;
  std::size_t stride = 0;
  TypeTag type_tag = 0;
  const std::string* texts = nullptr;

  ByteSpan of(std::size_t i) const {
    if (texts != nullptr) {
      return {reinterpret_cast<const std::uint8_t*>(texts[i].data()), texts[i].size()};
    }
    return {data + i * stride, stride};
  }
};

// One custom section of every molecule of a batch.
struct StackedSection {
  std::string_view key;
  SectionKind kind = kKindMoleculeProperty;
  StackedPayloads payloads;
};

struct StackedBatch final : RecordPartsList {
  std::size_t batch = 0;
  std::size_t atoms = 0;  // per molecule
  TypeTag positions_type = kTagVec3F32;
  StackedPayloads positions;       // atoms x stride bytes per molecule
  StackedPayloads atomic_numbers;  // atoms bytes per molecule
  // By Builtin. A pbc byte other than 0 is true; the name's payloads are texts.
  std::array<std::optional<StackedPayloads>, kBuiltinCount> builtins;
  std::span<const StackedSection> custom;  // written in this order

  std::size_t size() const override { return batch; }
  std::uint64_t n_atoms(std::size_t) const override { return atoms; }
  // The builtins in record order, then the custom sections in order; pbc is written as 0 and 1.
  Status parts(std::size_t i, PartsScratch& scratch) const override;
  // Without texts every record has the same sections with the same payload lengths.
  bool uniform() const override;
};

// The schema of a batch's records: its builtins in schema order, then its custom sections in
// order, each entry as the schema lock derives it from the first molecule; and the positions
// type. An empty batch stores nothing: its schema lists no section.
Result<DatabaseSchema> stacked_batch_schema(const StackedBatch& batch);

}  // namespace corvelin::storage
