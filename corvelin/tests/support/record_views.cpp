#include "support/record_views.hpp"

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "corvelin/storage/soa.hpp"

namespace corvelin::test {

storage::SoaMoleculeView view_of(const Bytes& record, storage::SoaContext context) {
  auto view = storage::SoaMoleculeView::from_bytes(record, context);
  EXPECT_TRUE(view.has_value()) << view.error().to_string();
  return std::move(*view);
}

Molecule full_molecule() {
  Molecule m = *Molecule::create({{0, 1, 2}, {3, 4, 5}}, {8, 1});
  m.name = "water \xE2\x82\xAC";
  m.forces = Vec3Data(std::vector<Vec3F64>{{1, 2, 3}, {-1, -2, -3}});
  m.energy = FloatScalarData(-1.25);
  m.charges = FloatArrayData(std::vector<float>{0.5f, -0.5f});
  m.velocities = Vec3Data(std::vector<Vec3F32>{{0.1f, 0.2f, 0.3f}, {0, 0, 0}});
  m.cell = Mat3Data(Mat3F64{{{10, 0, 0}, {0, 10, 0}, {0, 0, 10}}});
  m.pbc = std::array<bool, 3>{true, false, true};
  m.stress = Mat3Data(Mat3F32{{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}});
  m.atom_properties["tags"] = std::vector<std::int32_t>{1, 2};
  m.atom_properties["q"] = TensorData(TensorValues<double>{{2, 2}, {1, 2, 3, 4}});
  m.properties["smiles"] = std::string("O");
  m.properties["n"] = std::int64_t{3};
  m.properties["none"] = std::monostate{};
  m.properties["energy"] = 2.0;  // a builtin name at molecule scope is an ordinary property
  return m;
}

Bytes encode_molecule(const Molecule& m) {
  auto record = storage::serialize_molecule_soa(m, 3);
  EXPECT_TRUE(record) << record.error().message();
  return std::move(*record);
}

}  // namespace corvelin::test
