#include "corvelin/molecule.hpp"

#include <gtest/gtest.h>

#include "corvelin/error.hpp"

namespace corvelin {
namespace {

TEST(MoleculeTest, EmptyMoleculeHasNoAtoms) {
  auto m = Molecule::create({}, {});
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->to_atoms().empty());
  EXPECT_FALSE(m->atom(0));
  EXPECT_FALSE(m->name || m->forces || m->energy || m->charges || m->velocities || m->cell ||
               m->pbc || m->stress);
  EXPECT_TRUE(m->atom_properties.empty() && m->properties.empty());
}

TEST(MoleculeTest, CountMismatchIsPlainMessage) {
  auto m = Molecule::create({{0, 0, 0}, {1, 1, 1}, {2, 2, 2}}, {1, 2});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().to_string(), "Atomic numbers length (2) doesn't match atom count (3)");
  auto d = Molecule::create_f64({{0, 0, 0}}, {});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().to_string(), "Atomic numbers length (0) doesn't match atom count (1)");
}

TEST(MoleculeTest, DoublePositionsRoundToNearestSingle) {
  auto m = Molecule::create_f64({{0.1, 0.2, 0.3}}, {8});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->atom(0), (Atom{0.1f, 0.2f, 0.3f, 8}));
  EXPECT_FALSE(m->atom(1));
  EXPECT_EQ(m->to_atoms().size(), 1u);
}

TEST(MoleculeTest, ToAtomsSkipsIndicesWithoutPosition) {
  // Atomic numbers and positions of different lengths break the invariant on purpose (a pickle
  // payload can carry such a molecule): the atoms are those of the indices that have both.
  struct Case {
    std::size_t positions, numbers, atoms;
  };
  for (const Case c : {Case{1, 2, 1}, Case{3, 2, 2}, Case{2, 3, 2}, Case{0, 2, 0}, Case{2, 0, 0}}) {
    SCOPED_TRACE(testing::Message() << c.positions << " positions, " << c.numbers << " numbers");
    Molecule m;
    std::vector<Vec3F64> positions;
    for (std::size_t i = 0; i < c.positions; ++i) positions.push_back({1.0 * i, 0.5, 0.25});
    m.positions = positions;
    for (std::size_t i = 0; i < c.numbers; ++i) {
      m.atomic_numbers.push_back(static_cast<std::uint8_t>(6 + i));
    }
    const auto atoms = m.to_atoms();
    ASSERT_EQ(atoms.size(), c.atoms);
    for (std::size_t i = 0; i < c.atoms; ++i) {
      EXPECT_EQ(atoms[i],
                (Atom{static_cast<float>(i), 0.5f, 0.25f, static_cast<std::uint8_t>(6 + i)}));
    }
    EXPECT_FALSE(m.atom(c.atoms));
  }
}

TEST(ErrorTest, DisplayTexts) {
  EXPECT_EQ(Error::invalid_data("x").to_string(), "Invalid data: x");
  EXPECT_EQ(Error::compression("y").to_string(), "Compression error: y");
  EXPECT_EQ(Error::unexpected_eof().to_string(), "IO error: failed to fill whole buffer");
  EXPECT_EQ(Error::io_errno(2).to_string(), "IO error: No such file or directory (os error 2)");
  EXPECT_EQ(Error::io_errno(2).kind(), ErrorKind::Io);
}

}  // namespace
}  // namespace corvelin
