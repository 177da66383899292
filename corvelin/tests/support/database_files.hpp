// Test helpers that make database files and edit their header slots in place.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "corvelin/compression.hpp"
#include "corvelin/molecule.hpp"
#include "corvelin/storage/header.hpp"

namespace corvelin::testing {

// Creates a database at `path` holding `molecules` in one commit (fails the test otherwise).
void make_committed(const std::string& path, std::span<const Molecule> molecules,
                    CompressionType compression = CompressionType::none());

// The decoded header slot `slot` (0 or 1) of the file, or nothing when it is not valid.
std::optional<storage::Header> read_slot(const std::string& path, unsigned slot);

// Writes a database of one committed record and no schema blob: `stored` at the start of the
// data area, its index entry claiming `uncompressed_size` bytes and one atom. Both header slots
// hold the commit.
void write_one_record_file(const std::string& path, ByteSpan stored,
                           std::uint32_t uncompressed_size, CompressionType compression);

// Overwrites header slot `slot` of the file with the encoding of `header`.
void write_slot(const std::string& path, unsigned slot, const storage::Header& header);

}  // namespace corvelin::testing
