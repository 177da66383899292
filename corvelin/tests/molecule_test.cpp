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
  auto m = Molecule::create({{1, 2, 3}}, {6});
  ASSERT_TRUE(m);
  m->atomic_numbers.push_back(7);  // breaks the invariant on purpose
  const auto atoms = m->to_atoms();
  ASSERT_EQ(atoms.size(), 1u);
  EXPECT_EQ(atoms[0], (Atom{1, 2, 3, 6}));
}

TEST(MoleculeTest, AtomCountMismatchNamesTheFirstFieldThatDisagrees) {
  Molecule m = *Molecule::create({{0, 0, 0}, {1, 1, 1}}, {1, 2});
  m.forces = std::vector<Vec3F64>{{0, 0, 0}, {1, 1, 1}};
  m.charges = FloatArrayData(std::vector<float>{1, 2});
  EXPECT_EQ(atom_count_mismatch(m), std::nullopt);
  m.charges = FloatArrayData(std::vector<double>{1});
  EXPECT_EQ(atom_count_mismatch(m), "Charges length (1) doesn't match atom count (2)");
  m.velocities = std::vector<Vec3F32>{};
  EXPECT_EQ(atom_count_mismatch(m), "Velocities length (0) doesn't match atom count (2)");
  m.forces = std::vector<Vec3F32>(3);
  EXPECT_EQ(atom_count_mismatch(m), "Forces length (3) doesn't match atom count (2)");
  m.atomic_numbers.push_back(8);
  EXPECT_EQ(atom_count_mismatch(m), "Atomic numbers length (3) doesn't match atom count (2)");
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
