// Reading a database's records as record views, for the database fuzz target.
#pragma once

#include <cstdint>
#include <span>

#include "corvelin/storage/database.hpp"

namespace corvelin::fuzz {

// Builds a view of each record in `indices` through the engine's read path, as the extension
// does (from the map on the mapped road, else from the records read from the file), and calls
// every accessor and decoder on it; records that cannot be had or parsed are skipped. Returns a
// value that depends on every byte touched.
std::uint64_t read_as_views(const storage::AtomDatabase& db,
                            std::span<const std::uint64_t> indices);

}  // namespace corvelin::fuzz
