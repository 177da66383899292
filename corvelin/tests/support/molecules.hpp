// Deterministic sample molecules for tests and benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "corvelin/molecule.hpp"

namespace corvelin::testing {

// A molecule of `n_atoms` atoms whose values all follow from `seed`: single-precision
// positions and forces, double-precision energy and cell (so record format 2 holds it), a
// name, and a molecule-scope f64 property "tag". Different seeds give different values.
Molecule sample_molecule(std::uint64_t seed, std::size_t n_atoms);

// The same with double-precision positions (record format 3 only).
Molecule sample_molecule_f64(std::uint64_t seed, std::size_t n_atoms);

// `count` sample molecules with seeds first_seed, first_seed + 1, ..., of 1 to max_atoms atoms.
std::vector<Molecule> sample_molecules(std::uint64_t first_seed, std::size_t count,
                                       std::size_t max_atoms);

}  // namespace corvelin::testing
