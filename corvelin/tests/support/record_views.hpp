// Fixtures of the record view tests: decoding contexts, views of records that must parse, the
// display text of a failed result, and a molecule whose record holds every kind of section.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "corvelin/bytes.hpp"
#include "corvelin/error.hpp"
#include "corvelin/molecule.hpp"
#include "corvelin/storage/dtypes.hpp"
#include "corvelin/storage/record_view.hpp"

namespace corvelin::test {

inline storage::SoaContext f32_context() { return {12, storage::kTagVec3F32}; }
inline storage::SoaContext f64_context() { return {24, storage::kTagVec3F64}; }

// The view of `record`, which must parse (the test fails otherwise).
storage::SoaMoleculeView view_of(const Bytes& record, storage::SoaContext context = f32_context());

// The text Python shows for a failed result (the error's display text); the test fails when the
// result is a success.
template <class T>
std::string shown(const Result<T>& result) {
  EXPECT_FALSE(result.has_value());
  if (result) return "";
  return result.error().to_string();
}

// Every builtin field, in mixed precisions, and custom properties of several kinds in both
// scopes (a builtin name at molecule scope among them); single-precision positions.
Molecule full_molecule();

// The record format 3 record of `m` as the engine writes it.
Bytes encode_molecule(const Molecule& m);

}  // namespace corvelin::test
