// Flat retrieval's decode of one record into the rows of its request position, and the layout
// of a record that later records of an ordered request repeat.
//
// FlatDecoder parses a record, matches its sections to the request schema (ordered or keyed
// mode) and copies every payload into the batch's buffers, stopping at the first failing check.
// A RecordLayout of the first record lets it skip the parse of an ordered request's later
// records: a record whose length and non-payload bytes (atom count, section count, and each
// section's kind, key, type tag and payload length) equal the first record's has the same
// pieces at the same offsets, so its payloads are copied from there. The checks that depend on
// a payload's contents (text is UTF-8, a tensor's head is valid for its tag) still run on it,
// in section order, so results and errors are the same as the parse's.
//
// Thread-safety: a FlatDecoder and its layout are not changed after construction; any number of
// threads may decode different request positions at once (each writes only its own rows).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvelin/bytes.hpp"
#include "corvelin/error.hpp"
#include "corvelin/storage/flat_batch.hpp"
#include "corvelin/storage/record_view.hpp"

namespace corvelin::storage {

// Where the pieces of one parsed record lie, and its non-payload bytes.
class RecordLayout {
 public:
  // The layout of `record`, parsed as `parsed`.
  // REQUIRES: `parsed` is parse_mol_fast_soa of `record`.
  static RecordLayout of(ByteSpan record, const SoaRecordRef& parsed);

  // Whether `record` has this layout: the same length and the same bytes outside the
  // positions, the atomic numbers and the section payloads.
  bool matches(ByteSpan record) const;

  std::size_t n_atoms() const { return n_atoms_; }
  // The positions and atomic numbers of a matching record.
  ByteSpan positions(ByteSpan record) const { return record.subspan(4, positions_len_); }
  ByteSpan atomic_numbers(ByteSpan record) const {
    return record.subspan(4 + positions_len_, n_atoms_);
  }
  std::size_t section_count() const { return payloads_.size(); }
  // The payload of section j of a matching record. REQUIRES: j < section_count().
  ByteSpan payload(ByteSpan record, std::size_t j) const {
    return record.subspan(payloads_[j].offset, payloads_[j].length);
  }

 private:
  friend class FlatDecoder;  // checks each section's identity against the request schema

  struct Range {
    std::size_t offset = 0;
    std::size_t length = 0;
  };
  // What the decode compares with the request schema, per section.
  struct SectionId {
    SectionKind kind = 0;
    TypeTag type_tag = 0;
    std::string key;
  };

  std::size_t length_ = 0;
  std::size_t n_atoms_ = 0;
  std::size_t positions_len_ = 0;
  std::vector<Range> payloads_;  // record order
  std::vector<SectionId> ids_;   // record order
  std::vector<Range> heads_;     // the stretches between the pieces above, in record order
  Bytes head_bytes_;             // their bytes, one after the other
};

class FlatDecoder {
 public:
  // kWrite decodes into the batch's buffers. kCheck runs every check of the decode, in the same
  // order, and writes nothing: the batch's buffers and columns need not exist.
  enum class Mode { kWrite, kCheck };

  // `first`, in ordered mode only, is the layout of the request's first record: records that
  // repeat it are decoded without a parse. It is used only when the first record's layout
  // passes every check of the decode that does not look into a payload's contents.
  FlatDecoder(FlatBatch& batch, std::span<const std::uint64_t> offsets, std::size_t stride,
              bool keyed, Mode mode, const std::optional<RecordLayout>& first = std::nullopt);

  // Decodes the record of request position i into its rows; the first failing check ends it.
  Status decode_flat_molecule(std::size_t i, ByteSpan record) const;

 private:
  // A request-schema section found by kind and key (keyed mode).
  struct KeyedPlace {
    SectionKind kind = 0;
    std::string_view key;  // borrowed from the request schema
    std::size_t place = 0;
  };

  // Whether the schema and `layout` (ordered mode) pass every check of the decode that does
  // not look into a payload's contents.
  bool layout_fits(const RecordLayout& layout) const;
  // decode_flat_molecule for a record with the layout of the first record and the index's
  // atom count.
  Status decode_repeated(std::size_t i, ByteSpan record) const;
  // The request-schema place of record section j of molecule i.
  Result<std::size_t> place_of(std::size_t i, std::size_t j, const SoaSectionRef& section) const;
  // Checks and stores the payload of one matched section of molecule i (`n_atoms` atoms) by its
  // schema's type tag; with writes off, only checks it.
  Status store(std::size_t i, std::size_t n_atoms, ByteSpan payload, std::size_t place) const;

  FlatBatch& batch_;
  std::span<const std::uint64_t> offsets_;
  std::size_t stride_;
  bool keyed_;
  bool write_;
  std::vector<KeyedPlace> places_;      // keyed mode: sorted by kind, then key
  std::optional<RecordLayout> layout_;  // ordered mode: the first record's, when it fits
};

}  // namespace corvelin::storage
