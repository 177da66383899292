// The pickle payload: the byte encoding of one whole Molecule, independent of any database.
//
// Unlike the SOA record it keeps every field with its precision and variant and needs no
// positions type or schema. Little-endian, no header, magic, version or field names:
//   u8, bool: 1 byte (a bool is 0 or 1); u32, i32, f32: 4 bytes; u64, i64, f64: 8 bytes;
//   counts and tensor dimensions: u64;
//   optional value: u8 0 (absent) or 1 (present), then the value when present;
//   tagged union: u32 variant index (the index of the value model), then its contents;
//   list: u64 count, then the elements; text: u64 byte count, then the UTF-8 bytes;
//   map: u64 entry count, then per entry the key (text) and the PropertyValue;
//   3-vectors, 3x3 matrices (row by row) and the three pbc flags: the elements, no count.
// A Molecule is its twelve fields in declaration order: name (optional text), positions
// (Vec3Data), atomic_numbers (list of u8), forces (optional Vec3Data), energy (optional
// FloatScalarData), charges (optional FloatArrayData), velocities (optional Vec3Data), cell
// (optional Mat3Data), pbc (optional three bools), stress (optional Mat3Data), atom_properties
// and properties (maps). A tensor is its variant, its shape (list of u64) and its values
// (list). Map entries follow the maps' iteration order, so equal molecules may encode to
// payloads that differ in entry order; the decoder accepts any order.
//
// The empty molecule (no atoms, name or optional field, single precision) is 44 bytes.
//
// Pure functions of their inputs; safe to call from any number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "corvelin/bytes.hpp"
#include "corvelin/error.hpp"
#include "corvelin/molecule.hpp"

namespace corvelin {

// The exact payload length of `molecule`, computed without writing.
std::size_t pickle_payload_len(const Molecule& molecule);

// Writes the payload of `molecule` into `out`.
// REQUIRES: out.size() == pickle_payload_len(molecule).
void write_pickle_payload(const Molecule& molecule, std::span<std::uint8_t> out);

// The payload of `molecule` as a new byte list, allocated once at its exact length.
Bytes encode_pickle_payload(const Molecule& molecule);

// The molecule encoded at the start of `payload`; bytes after its end are ignored. A later map
// entry replaces an earlier one with the same key. Nothing beyond the encoding is checked: the
// molecule may break the value model's invariants (atom counts, tensor shapes, keys in both
// maps), and every consumer must refuse what it cannot handle.
//
// A failure returns no molecule and a Decode error (displayed as its bare text) with one of
// these texts:
//   "io error: unexpected end of file"  a fixed-width value runs past the end of the input
//   "io error: "                         the bytes of a text run past the end of the input
//   "string is not valid utf8: invalid utf-8 sequence of {n} bytes from index {i}" or
//   "string is not valid utf8: incomplete utf-8 byte sequence from index {i}"
//   "tag for enum is not valid, found {b}"          an optional marker other than 0 or 1
//   "invalid u8 while decoding bool, expected 0 or 1, found {b}"    a pbc flag byte
//   "invalid value: integer `{i}`, expected variant index 0 <= i < {n}"  a variant index
// Allocation is bounded by the input: a list is allocated only once its elements are known to
// be in the input, and a map reserves room for at most as many entries as fit in 1 MiB and
// grows as entries arrive, so a corrupt count ends in an end-of-input failure.
Result<Molecule> decode_pickle_payload(ByteSpan payload);

// The room, in bytes, the decoder reserves for the entries of a map before they arrive.
inline constexpr std::size_t kPickleReserveBytes = std::size_t{1} << 20;

}  // namespace corvelin
