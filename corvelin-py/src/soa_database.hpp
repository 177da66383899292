// The meeting points of record views and the database handle: the decoding context of an
// open database, and the schema of a view in the list form the engine takes with records
// that are stored unchanged.
//
// No Python here: failures are engine Errors or PyErrValue values. All functions are pure
// (soa_context_from_database only reads two fields of the handle), so they may run on any
// thread, also without the interpreter lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "binding/py_error.hpp"
#include "corvelin/error.hpp"
#include "corvelin/storage/schema.hpp"
#include "soa.hpp"

namespace corvelin::storage {
class AtomDatabase;
}  // namespace corvelin::storage

namespace corvelin::py {

// The context of `db` from its record format and its schema lock's positions type.
// REQUIRES: nothing changes `db` meanwhile.
Result<SoaContext> soa_context_from_database(const storage::AtomDatabase& db);

// The schema of the view's record for the engine: builtin sections (energy, forces, charges,
// velocities, cell, stress, pbc, name when present), then the custom sections in record
// order, and the view's positions type.
PyResult<storage::DatabaseSchema> database_schema(const SoaMoleculeView& view);

// One section of that schema: per-atom flag, element size and slot size of a section of a
// record with `n_atoms` atoms; per-atom fixed-size payloads must hold n_atoms elements.
PyResult<storage::DatabaseSchemaSection> database_schema_section(std::uint8_t kind,
                                                                 std::string_view key,
                                                                 std::uint8_t type_tag,
                                                                 std::size_t payload_len,
                                                                 std::size_t n_atoms);

}  // namespace corvelin::py
