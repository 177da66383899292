#include "corvelin/molecule.hpp"

#include <utility>

namespace corvelin {

namespace {

std::string length_mismatch_message(const char* field, std::size_t len, std::size_t n_atoms) {
  return std::string(field) + " length (" + std::to_string(len) + ") doesn't match atom count (" +
         std::to_string(n_atoms) + ")";
}

}  // namespace

std::string atomic_numbers_mismatch_message(std::size_t n_numbers, std::size_t n_positions) {
  return length_mismatch_message("Atomic numbers", n_numbers, n_positions);
}

std::optional<std::string> atom_count_mismatch(const Molecule& molecule) {
  const std::size_t n = molecule.n_atoms();
  const std::pair<const char*, std::optional<std::size_t>> fields[] = {
      {"Atomic numbers", molecule.atomic_numbers.size()},
      {"Forces", molecule.forces ? std::optional(vec3_len(*molecule.forces)) : std::nullopt},
      {"Velocities",
       molecule.velocities ? std::optional(vec3_len(*molecule.velocities)) : std::nullopt},
      {"Charges",
       molecule.charges ? std::optional(float_array_len(*molecule.charges)) : std::nullopt},
  };
  for (const auto& [field, len] : fields) {
    if (len && *len != n) return length_mismatch_message(field, *len, n);
  }
  return std::nullopt;
}

Result<Molecule> Molecule::with_name_internal(std::optional<std::string> name, Vec3Data positions,
                                              std::vector<std::uint8_t> atomic_numbers) {
  const std::size_t n = vec3_len(positions);
  if (atomic_numbers.size() != n) {
    return decode_error(atomic_numbers_mismatch_message(atomic_numbers.size(), n));
  }
  Molecule m;
  m.name = std::move(name);
  m.positions = std::move(positions);
  m.atomic_numbers = std::move(atomic_numbers);
  return m;
}

Result<Molecule> Molecule::create(std::vector<Vec3F32> positions,
                                  std::vector<std::uint8_t> atomic_numbers) {
  return with_name_internal(std::nullopt, Vec3Data(std::move(positions)),
                            std::move(atomic_numbers));
}

Result<Molecule> Molecule::create_f64(std::vector<Vec3F64> positions,
                                      std::vector<std::uint8_t> atomic_numbers) {
  return with_name_internal(std::nullopt, Vec3Data(std::move(positions)),
                            std::move(atomic_numbers));
}

std::optional<Atom> Molecule::atom(std::size_t i) const {
  if (i >= atomic_numbers.size() || i >= n_atoms()) return std::nullopt;
  return std::visit(
      [&](const auto& list) {
        const auto& p = list[i];
        return Atom{static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2]),
                    atomic_numbers[i]};
      },
      positions);
}

std::vector<Atom> Molecule::to_atoms() const {
  std::vector<Atom> atoms;
  atoms.reserve(atomic_numbers.size());
  for (std::size_t i = 0; i < atomic_numbers.size(); ++i) {
    if (auto a = atom(i)) atoms.push_back(*a);
  }
  return atoms;
}

}  // namespace corvelin
