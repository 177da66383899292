#include "corvelin/molecule.hpp"

#include <utility>

namespace corvelin {

std::string atomic_numbers_mismatch_message(std::size_t n_numbers, std::size_t n_positions) {
  return "Atomic numbers length (" + std::to_string(n_numbers) + ") doesn't match atom count (" +
         std::to_string(n_positions) + ")";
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
