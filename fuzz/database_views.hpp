// Reading a database's records as record views, for the database fuzz target.
#pragma once

#include <cstdint>
#include <span>

#include "corvelin/storage/database.hpp"

namespace corvelin::fuzz {

// Builds a view of each record in `indices` the way the extension does (from the map when the
// record lies in it, else from a decompressed copy) and calls every accessor and decoder on
// it. Returns a value that depends on every byte touched.
std::uint64_t read_as_views(const storage::AtomDatabase& db,
                            std::span<const std::uint64_t> indices);

}  // namespace corvelin::fuzz
