#include "support/molecules.hpp"

#include <string>

namespace corvelin::testing {
namespace {

// A small deterministic generator (splitmix64) so that samples do not depend on the library.
struct Rng {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
};

Molecule with_fields(Rng& rng, Molecule m, std::uint64_t seed, std::size_t n_atoms) {
  for (std::size_t i = 0; i < n_atoms; ++i) {
    m.atomic_numbers[i] = static_cast<std::uint8_t>(1 + rng.next() % 90);
  }
  std::vector<Vec3F32> forces(n_atoms);
  for (auto& f : forces) f = {float(rng.unit() - 0.5), float(rng.unit() - 0.5), float(rng.unit())};
  m.forces = Vec3Data(std::move(forces));
  m.energy = FloatScalarData(-100.0 * rng.unit());
  Mat3F64 cell{};
  for (int r = 0; r < 3; ++r) cell[r][r] = 10.0 + rng.unit();
  m.cell = Mat3Data(cell);
  m.name = "sample-" + std::to_string(seed);
  m.properties["tag"] = PropertyValue(static_cast<double>(seed));
  return m;
}

}  // namespace

Molecule sample_molecule(std::uint64_t seed, std::size_t n_atoms) {
  Rng rng{seed * 7919 + 1};
  std::vector<Vec3F32> positions(n_atoms);
  for (auto& p : positions) {
    p = {float(10 * rng.unit()), float(10 * rng.unit()), float(10 * rng.unit())};
  }
  auto m = Molecule::create(std::move(positions), std::vector<std::uint8_t>(n_atoms));
  return with_fields(rng, std::move(*m), seed, n_atoms);
}

Molecule sample_molecule_f64(std::uint64_t seed, std::size_t n_atoms) {
  Rng rng{seed * 104729 + 3};
  std::vector<Vec3F64> positions(n_atoms);
  for (auto& p : positions) p = {10 * rng.unit(), 10 * rng.unit(), 10 * rng.unit()};
  auto m = Molecule::create_f64(std::move(positions), std::vector<std::uint8_t>(n_atoms));
  return with_fields(rng, std::move(*m), seed, n_atoms);
}

std::vector<Molecule> sample_molecules(std::uint64_t first_seed, std::size_t count,
                                       std::size_t max_atoms) {
  std::vector<Molecule> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(sample_molecule(first_seed + i, 1 + (first_seed + i) % max_atoms));
  }
  return out;
}

}  // namespace corvelin::testing
