// Flat retrieval: many stored molecules decoded into one set of concatenated buffers.
//
// read_flat_batch sizes every output buffer from the index's atom counts and one section
// schema for the whole request (the first requested record's, or the schema lock's when the
// first record does not match the lock), allocates each buffer once at its final size (from the
// buffer cache of flat_buffer.hpp; zero-filled only where a molecule may leave bytes
// unwritten), and decodes every requested record into it: on the process-wide pool when the read
// runs alone, on the calling thread when it is small or overlaps other flat reads (threads
// loading batches side by side then each keep a core busy without hand-offs between them).
// Molecule i of the request owns atom rows offsets[i] .. offsets[i+1]-1 of every per-atom
// buffer and row i of every per-molecule buffer. When several molecules fail, the error is that
// of the lowest request position.
//
// Two decoding modes: ordered (every record carries the request schema's sections in the same
// order with the same type tags) and keyed (records are matched to the lock's sections by kind
// and key; sections a record lacks stay zero or absent).
//
// Records come through the engine's one read path (record_read.hpp), by one of two roads:
// mapped (the handle's records map holds molecule 0; each task takes its record from the map
// in place when uncompressed; compressed records are all decompressed in one parallel pass
// before anything is sized, each distinct record once, and kept for the decode up to
// RecordBatch::kKeepAhead bytes, any further record being only measured then and decompressed
// again by its decode, so that a large request never holds all its records at once; a request
// whose records all fit that bound decompresses them in place into one buffer) or unmapped
// (all requested records read and decompressed in one parallel batch first). The check of the
// atom counts fetches records as the decode does. In ordered mode a record whose non-payload
// bytes repeat the first record's is copied at the first record's offsets without a parse
// (FlatReadOptions), with the same results and errors.
//
// The file is untrusted: every buffer size and offset is computed with overflow checks, every
// index atom count is checked against the length of its record (a mapped record must lie in the
// map) before anything is allocated, the lock's sections are checked before they size anything,
// and no decode writes outside its molecule's rows. A count that its record cannot hold fails
// the request with the error of the decode itself: the positions up to it are decoded in
// request order with every write turned off, so the error is still the lowest failing
// position's. Failures are Error values (Invalid data for the messages here); memory that cannot
// be had, for an output buffer or within a molecule's decode, is the out-of-memory error
// (MemoryError in Python).
//
// Thread-safety: read_flat_batch only reads the handle and may run on any number of threads at
// once (it uses the pool itself). Plain C++: it needs no interpreter lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvelin/bytes.hpp"
#include "corvelin/error.hpp"
#include "corvelin/storage/dtypes.hpp"
#include "corvelin/storage/flat_buffer.hpp"
#include "corvelin/storage/record_view.hpp"
#include "corvelin/storage/schema.hpp"

namespace corvelin::storage {

class AtomDatabase;

// The output of one request-schema section.
struct FlatColumn {
  // Fixed-size sections with slot_bytes != 0 (tags 0, 1, 3 to 12, and unknown tags at
  // molecule scope): elem_bytes x total atoms bytes when per-atom, slot_bytes x n otherwise.
  // Empty for every other section, and when `zero_bytes` is set.
  FlatBuffer fixed;
  // A molecule-scope fixed-size section whose slot is longer than every requested record (a
  // lock entry that no record of the request can hold, as a damaged lock may claim): its
  // output is slot_bytes x n zero bytes, which are not allocated here. 0 otherwise.
  std::uint64_t zero_bytes = 0;
  // Text (2) and null (13) sections: one entry per request position, absent until decoded
  // (null sections stay absent). Empty for every other section.
  std::vector<std::optional<std::string>> strings;
  // Tensor sections (14 to 17): a copy of each molecule's whole payload (rank, dimensions,
  // values), absent where the molecule has no such section. Empty for every other section.
  std::vector<std::optional<Bytes>> tensors;
};

// The decoded request.
struct FlatBatch {
  TypeTag positions_type = kTagVec3F32;  // 4 (f32) or 7 (f64)
  FlatBuffer positions;                  // total atoms x 12 or 24 bytes, little-endian x, y, z
  std::vector<std::uint32_t> n_atoms;    // the index's atom count per request position
  FlatBuffer atomic_numbers;             // one byte per atom
  std::vector<SectionSchema> schema;     // the request schema, in the order of the entries
  std::vector<FlatColumn> columns;       // one per schema section
  std::uint64_t total_atoms = 0;
};

// How read_flat_batch decodes; the defaults suit every caller, and the results and errors are
// the same either way (tests compare the two).
struct FlatReadOptions {
  // Ordered mode: a record whose length and non-payload bytes equal the first record's is
  // copied at the first record's offsets instead of being parsed.
  bool repeat_first_layout = true;
  // A read that runs alone spreads its molecules over the pool from this many bytes of output
  // on; below, handing them over would cost more than it saves (measured: 64 and 128 molecules
  // of 64 atoms, about 2 KB of output each, decode faster on the calling thread; from about 256
  // on the pool gains).
  std::uint64_t parallel_from_bytes = 256 * 1024;
};

// The molecules at `indices` (request order, duplicates allowed) decoded flat, or nothing for
// an empty request (the database is not consulted then).
Result<std::optional<FlatBatch>> read_flat_batch(const AtomDatabase& db,
                                                 std::span<const std::uint64_t> indices,
                                                 const FlatReadOptions& options = {});

// Allocates every buffer of `batch` for its atom counts (n_atoms, total_atoms) and its
// schema, each once, at its final size: positions of `positions_stride` bytes per atom, the
// atomic numbers, and one column per schema section. Only what a successful decode may leave
// unwritten is zero-filled: nothing in ordered mode (every molecule writes its rows of every
// buffer), the columns in `keyed` mode (a record may lack a section). A molecule-scope column
// whose slot is longer than `longest_record` (no requested record can hold its section, so it
// stays zero) is only measured (FlatColumn::zero_bytes). "Flat output size overflow for {}"
// when a size does not fit; the out-of-memory error when memory cannot be had.
// REQUIRES: the counts were checked against the records (read_flat_batch does).
Status allocate_flat_buffers(FlatBatch& batch, std::size_t positions_stride,
                             std::uint64_t longest_record, bool keyed);

// Whether a record's derived sections describe exactly the lock's sections: the same number,
// and for every lock entry a derived section of the same kind and key with the same type tag,
// per-atom flag, element size and slot size. Order is not compared.
bool schema_matches_lock(std::span<const SectionSchema> derived, const SchemaSections& lock);

// Whether a section of the lock can size and decode a flat output: a known type tag, the
// tag's element size, the per-atom flag of its kind and key, and a slot size the lock could
// have derived (0 for text, null and tensors; 0 or the element size per atom). InvalidData
// "Locked section '{}' ..." otherwise.
Status check_locked_section(const SectionSchema& section);

}  // namespace corvelin::storage
