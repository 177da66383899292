// Calls every accessor and decoder of a record view and checks the properties that hold for any
// view, for the fuzz targets that read records as views.
#pragma once

#include <cstdint>

#include "corvelin/storage/record_view.hpp"

namespace corvelin::fuzz {

// Touches every piece of `view` and decodes every field. A view of a record that materializes
// and serializes under `record_format` re-reads to the same molecule bytes. Returns a value that
// depends on every byte touched.
std::uint64_t exercise_view(const storage::SoaMoleculeView& view, std::uint32_t record_format);

}  // namespace corvelin::fuzz
