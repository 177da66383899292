// View-backed molecules: readers decode from the record without converting it, mutations turn
// it owned, and damaged sections give their messages. Records are made by the engine's writer or
// by hand; the checks run as Python code in the embedded interpreter.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "binding/python.hpp"
#include "corvelin/storage/record_view.hpp"
#include "corvelin/storage/soa.hpp"
#include "molecule/molecule.hpp"
#include "support/byte_fixtures.hpp"
#include "support/embedded_python.hpp"
#include "support/record_fixtures.hpp"

namespace corvelin::py {
namespace {

namespace st = storage;
using test::cat;
using test::le;
using test::le_of;
using test::RecordBuilder;

class ViewTest : public ::testing::Test {
 protected:
  static Ref view_of(Bytes record, std::uint8_t positions_type) {
    const storage::SoaContext context{st::positions_stride(positions_type), positions_type};
    auto view = storage::SoaMoleculeView::from_bytes(std::move(record), context);
    EXPECT_TRUE(view.has_value());
    auto object = new_view_molecule(std::move(*view));
    EXPECT_TRUE(object.has_value());
    return std::move(*object);
  }

  static Ref view_of(const Molecule& molecule) {
    auto record = st::serialize_molecule_soa(molecule, st::kRecordFormat3);
    EXPECT_TRUE(record.has_value());
    return view_of(std::move(*record), st::molecule_positions_type(molecule));
  }

  static bool is_view(const Ref& object) {
    return std::holds_alternative<storage::SoaMoleculeView>(molecule_of(object.get()).backing);
  }

  // Runs `code` with `vars` bound; a Python exception fails the test with its text.
  static void run(const std::string& code, test::PythonVars vars) { test::run_python(code, vars); }
};

Molecule full_molecule() {
  auto m =
      *Molecule::create_f64({{0.1, 1.5, -2.0}, {3.0, 4.0, 5.0}, {-1.0, 1e39, 0.25}}, {1, 6, 8});
  m.name = "water";
  m.forces = Vec3Data(std::vector<Vec3F32>{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}});
  m.velocities = Vec3Data(std::vector<Vec3F64>{{0.5, 0, 0}, {0, 0.5, 0}, {0, 0, 0.5}});
  m.charges = FloatArrayData(std::vector<float>{0.5f, -1.0f, 0.5f});
  m.cell = Mat3Data(Mat3F64{{{10, 0, 0}, {0, 11, 0}, {0, 0, 12}}});
  m.stress = Mat3Data(Mat3F32{{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}});
  m.energy = FloatScalarData(0.1f);
  m.pbc = std::array<bool, 3>{true, false, true};
  m.properties["a"] = 1.5;
  m.properties["i"] = std::int64_t{-7};
  m.properties["s"] = std::string("text é");
  m.properties["n"] = std::monostate{};
  m.properties["t"] = TensorData(TensorValues<std::int32_t>{{2, 3}, {1, 2, 3, 4, 5, 6}});
  m.properties["z"] = TensorData(TensorValues<double>{{0, 5}, {}});
  m.properties["v"] = std::vector<Vec3F64>{{1, 2, 3}, {4, 5, 6}};
  m.properties["f"] = std::vector<double>{1.0, 2.0};
  m.atom_properties["q"] = std::vector<float>{1, 2, 3};
  m.atom_properties["w"] = std::vector<std::int64_t>{1, 2, 3};
  m.atom_properties["x"] = std::vector<Vec3F32>{{1, 1, 1}, {2, 2, 2}, {3, 3, 3}};
  m.atom_properties["y"] = std::vector<std::int32_t>{4, 5, 6};
  return m;
}

TEST_F(ViewTest, ReadersMatchTheOwnedMoleculeAndKeepTheView) {
  const Molecule m = full_molecule();
  Ref view = view_of(m);
  Ref owned = *new_owned_molecule(m);
  run(R"py(
for name in ["positions", "atomic_numbers", "forces", "velocities", "charges", "cell", "stress",
             "energy", "pbc"]:
    same(getattr(view, name), getattr(owned, name))
assert view.energy == float(np.float32(0.1))
assert repr(view) == repr(owned) == "Molecule(n_atoms=3, has_forces=true, has_energy=true)"
assert len(view) == 3 and [repr(a) for a in view] == [repr(a) for a in owned]
assert repr(view[-1]) == repr(view.atoms()[2]) == "Atom(x=-1, y=inf, z=0.25, atomic_number=8)"
assert view.property_keys() == owned.property_keys() == sorted("aisntzvfqwxy")
assert view.property_keys(scope="atom") == ["q", "w", "x", "y"]
for key in owned.property_keys():
    same(view.get_property(key), owned.get_property(key))
    same(view[key], owned[key])
    assert view.has_property(key) and view.has_property(key, scope="atom") == (key in "qwxy")
assert not view.has_property("nope")
assert raises(KeyError, lambda: view["nope"]) == "Property 'nope' not found"
f = view.forces
f[:] = 0
assert view.forces.sum() == 45 and not np.shares_memory(view.positions, view.positions)
copy = view.to_owned()
for name in ["positions", "forces", "cell", "stress", "energy", "pbc"]:
    same(getattr(copy, name), getattr(view, name))
copy.set_property("a", 2.0)
copy.forces = np.zeros((3, 3))
assert view["a"] == 1.5 and view.forces.sum() == 45
)py",
      {{"view", view.get()}, {"owned", owned.get()}});
  EXPECT_TRUE(is_view(view));
}

struct Mutation {
  const char* code;
  const char* check;
};

class ViewMutationTest : public ViewTest, public ::testing::WithParamInterface<Mutation> {};

TEST_P(ViewMutationTest, MutationTurnsTheViewOwned) {
  Ref view = view_of(full_molecule());
  run(std::string("atom = m[0]\n") + GetParam().code + "\n" + GetParam().check +
          "\nassert repr(atom) == 'Atom(x=0.1, y=1.5, z=-2, atomic_number=1)'",
      {{"m", view.get()}});
  EXPECT_FALSE(is_view(view));
  run("assert m['s'] == 'text é' or not m.has_property('s')\nassert len(m) == 3",
      {{"m", view.get()}});
}

INSTANTIATE_TEST_SUITE_P(
    Setters, ViewMutationTest,
    ::testing::Values(
        Mutation{"m.forces = np.ones((3, 3))", "same(m.forces, np.ones((3, 3)))"},
        Mutation{"m.velocities = np.ones((3, 3), dtype=np.float32)",
                 "assert m.velocities.dtype == np.float32"},
        Mutation{"m.charges = np.zeros(3)", "same(m.charges, np.zeros(3))"},
        Mutation{"m.cell = np.eye(3, dtype=np.float32)",
                 "same(m.cell, np.eye(3, dtype=np.float32))"},
        Mutation{"m.stress = np.eye(3)", "same(m.stress, np.eye(3))"},
        Mutation{"m.energy = 2", "assert m.energy == 2.0"},
        Mutation{"m.energy = None", "assert m.energy is None"},
        Mutation{"m.pbc = (False, False, False)", "assert m.pbc == (False, False, False)"},
        Mutation{"m.set_property('new', np.arange(3), scope='atom')",
                 "assert m.property_keys(scope='atom') == ['new', 'q', 'w', 'x', 'y']"},
        Mutation{"m.delete_property('a')", "assert not m.has_property('a')"},
        Mutation{"assert raises(KeyError, lambda: m.delete_property('nope'))", "pass"},
        Mutation{"assert raises(ValueError, lambda: setattr(m, 'stress', np.zeros(9))) == "
                 "'Stress must be a float32 or float64 ndarray with shape (3, 3)'",
                 "same(m.stress, np.arange(1, 10, dtype=np.float32).reshape(3, 3))"},
        Mutation{"assert raises(ValueError, lambda: m.set_property('a', 1.0, scope='atom'))",
                 "assert m['a'] == 1.5"}));

TEST_F(ViewTest, RefusedValuesKeepTheView) {
  Ref view = view_of(full_molecule());
  run(R"py(
assert raises(ValueError, lambda: setattr(m, "forces", np.zeros((2, 3)))) == "Forces must have shape (3, 3)"
assert raises(ValueError, lambda: setattr(m, "charges", np.zeros(3, dtype=np.int64)))
assert raises(ValueError, lambda: setattr(m, "cell", np.zeros((3, 4))))
assert raises(TypeError, lambda: setattr(m, "energy", "x"))
assert raises(TypeError, lambda: setattr(m, "pbc", [True] * 3))
assert raises(AttributeError, lambda: delattr(m, "forces"))
assert raises(ValueError, lambda: m.set_property("k", [1, 2]))
assert raises(ValueError, lambda: m.set_property("k", 1j))
assert raises(ValueError, lambda: m.set_property("stress", 1.0))
assert raises(ValueError, lambda: m.set_property("k", 1.0, scope="Molecule"))
)py",
      {{"m", view.get()}});
  EXPECT_TRUE(is_view(view));
}

TEST_F(ViewTest, StressSetterDropsAMoleculeScopeStressProperty) {
  Molecule m = full_molecule();
  m.properties["stress"] = 3.0;
  m.atom_properties["cell"] = std::vector<float>{1, 2, 3};
  Ref view = view_of(m);
  run(R"py(
assert m["stress"] == 3.0
m.cell = np.eye(3)
assert m.has_property("cell", scope="atom")
m.stress = np.eye(3)
assert not m.has_property("stress")
)py",
      {{"m", view.get()}});
}

const std::vector<Vec3F32> kPositions = {{0, 1, 2}, {3, 4, 5}};  // two atoms, float32

TEST_F(ViewTest, DamagedBuiltinSections) {
  const std::vector<float> nine(9, 1.0f);
  const std::vector<double> nine_f64(9, 1.0);
  Bytes record = RecordBuilder::atoms(kPositions)
                     .section(0, "cell", st::kTagMat3F32, le_of(nine_f64))
                     .section(0, "stress", st::kTagMat3F64, le_of(nine))
                     .section(0, "forces", st::kTagVec3F32, le_of(nine))
                     .section(0, "velocities", st::kTagVec3F64, le_of(nine_f64))
                     .section(0, "charges", st::kTagF64Array, le_of(kPositions))
                     .section(0, "energy", st::kTagF64Array, le_of(nine))
                     .section(0, "pbc", st::kTagI32Array, Bytes{0, 0, 0x80})
                     .build();
  record.back() = 1;  // pbc: the first three bytes of 1.0f (0, 0, 0x80), the last set to 1
  Ref view = view_of(std::move(record), st::kTagVec3F32);
  run(R"py(
for name in ["cell", "stress", "forces", "velocities", "charges"]:
    assert raises(ValueError, lambda: getattr(m, name)) == f"Invalid {name} section", name
assert raises(ValueError, lambda: m.energy) == "Unsupported energy type tag 3"
assert m.pbc == (False, False, True)
same(m.positions, np.arange(6, dtype=np.float32).reshape(2, 3))
assert repr(m) == "Molecule(n_atoms=2, has_forces=true, has_energy=true)"
assert raises(ValueError, lambda: setattr(m, "energy", 1.0)) == "Invalid mat3x3<f32> payload length"
)py",
      {{"m", view.get()}});
  EXPECT_TRUE(is_view(view));
}

TEST_F(ViewTest, CustomSectionsByTypeTag) {
  const std::vector<float> rows = {1, 2, 3, 4, 5, 6};
  const std::vector<std::uint8_t> bad_utf8 = {0xff, 0x41};
  const std::vector<std::uint8_t> tensor = {2, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 128, 63, 0, 0, 0, 64};
  const std::vector<std::uint8_t> short_tensor(tensor.begin(), tensor.end() - 4);
  Bytes record = RecordBuilder::atoms(kPositions)
                     .section(2, "odd", st::kTagNull, {})  // shifts later payloads off alignment
                     .section(2, "rows", st::kTagVec3F32, le_of(rows))
                     .section(2, "c10", st::kTagMat3F64, le_of(std::vector<double>(9, 1.0)))
                     .section(2, "dup", st::kTagI64, le<std::int64_t>({5}))
                     .section(1, "dup", st::kTagF32Array, le<float>({1, 2}))
                     .section(2, "f64", st::kTagF64, le<float>({1}))
                     .section(2, "null", st::kTagNull, Bytes{0xff})
                     .section(2, "str", st::kTagString, bad_utf8)
                     .section(2, "v13", st::kTagVec3F32, cat({le<float>({1, 2, 3}), {0}}))
                     .section(2, "a12", st::kTagF64Array, le<float>({1, 2, 3}))
                     .section(2, "t", st::kTagTensorF32, tensor)
                     .section(2, "t_short", st::kTagTensorF32, short_tensor)
                     .section(5, "other", st::kTagF64, le<double>({1}))
                     .section(1, "cell", st::kTagPbc, {})
                     .build();
  Ref view = view_of(std::move(record), st::kTagVec3F32);
  run(R"py(
same(m["rows"], np.array([[1, 2, 3], [4, 5, 6]], dtype=np.float32))
assert m["odd"] is None
assert raises(ValueError, lambda: m["c10"]) == "Unsupported property type tag 10"
assert raises(ValueError, lambda: m["dup"]) == "Property 'dup' exists in both molecule and atom scopes"
assert m.has_property("dup", scope="atom") and m.has_property("dup", scope="molecule")
assert m.property_keys().count("dup") == 2 and "other" not in m.property_keys()
assert raises(ValueError, lambda: m["f64"]) == "Invalid f64 payload length"
assert raises(ValueError, lambda: m["null"]) == "Null property payload must be empty"
assert raises(ValueError, lambda: m["str"]) == "Invalid UTF-8 in string property"
assert raises(ValueError, lambda: m["v13"]) == "Invalid vec3<f32> payload length"
assert raises(ValueError, lambda: m["a12"]) == "Byte length 12 is not a multiple of element size 8"
same(m["t"], np.array([[1.0, 2.0]], dtype=np.float32))
assert raises(ValueError, lambda: m["t_short"]).startswith("Invalid data: ")
assert raises(ValueError, lambda: m["cell"]) == "Unsupported property type tag 9"
assert raises(KeyError, lambda: m["other"]) == "Property 'other' not found"
assert raises(ValueError, lambda: m.set_property("x", 1)) == "Unsupported property type tag 10"
assert raises(ValueError, lambda: m.to_owned()) == "Unsupported property type tag 10"
assert raises(ValueError, lambda: m.atoms()) == "Unsupported property type tag 10"
assert len(list(m)) == 2
)py",
      {{"m", view.get()}});
  EXPECT_TRUE(is_view(view));
}

// A record may carry one key in both scopes; its owned copy then holds the key in both maps.
TEST_F(ViewTest, KeyInBothScopesAfterTheMoleculeIsOwned) {
  Bytes record = RecordBuilder::atoms(kPositions)
                     .section(2, "dup", st::kTagI64, le<std::int64_t>({5}))
                     .section(1, "dup", st::kTagF32Array, le<float>({1, 2}))
                     .section(2, "keep", st::kTagF64, le<double>({0.5}))
                     .build();
  Ref view = view_of(std::move(record), st::kTagVec3F32);
  run(R"py(
o = m.to_owned()
both = "Property 'dup' exists in both molecule and atom scopes"
assert raises(ValueError, lambda: o["dup"]) == both
assert raises(ValueError, lambda: o.get_property("dup")) == both
assert o.property_keys() == ["dup", "dup", "keep"]
assert o.has_property("dup", scope="molecule") and o.has_property("dup", scope="atom")
for scope in (None, "molecule", "atom"):
    assert raises(ValueError, lambda: o.set_property("dup", np.zeros(2), scope=scope)) == both
assert o.property_keys() == ["dup", "dup", "keep"]
o.delete_property("dup")
assert o.property_keys() == ["keep"] and not o.has_property("dup")
m.delete_property("dup")
assert m.property_keys() == ["keep"] and m["keep"] == 0.5
)py",
      {{"m", view.get()}});
  EXPECT_FALSE(is_view(view));
}

TEST_F(ViewTest, KeysThatAreNotUtf8FailOnlyTheScansThatReadThem) {
  Bytes record = RecordBuilder::atoms(kPositions)
                     .section(2, "\xff", st::kTagF64, le<double>({1}))
                     .section(1, "ok", st::kTagF32Array, le<float>({1, 2}))
                     .build();
  Ref view = view_of(std::move(record), st::kTagVec3F32);
  run(R"py(
assert raises(ValueError, lambda: m["ok"]) == "Invalid UTF-8 in section key"
assert raises(ValueError, lambda: m.property_keys()) == "Invalid UTF-8 in section key"
assert m.property_keys(scope="atom") == ["ok"]
assert m.has_property("ok", scope="atom")
)py",
      {{"m", view.get()}});
}

// The ASE export places stored sections by kind, key and payload length, reads every key, and
// leaves the molecule a view.
TEST_F(ViewTest, AseExportPlacesSectionsAndKeepsTheView) {
  const std::vector<std::uint8_t> tensor = {2, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 128, 63, 0, 0, 0, 64};
  Bytes record =
      RecordBuilder::atoms(kPositions)
          .section(2, "ids", st::kTagI64Array, le<std::int64_t>({7, 8}))
          .section(2, "three", st::kTagI32Array, le<std::int32_t>({1, 2, 3}))
          .section(2, "rows", st::kTagVec3F32, le_of(kPositions))
          .section(2, "grid", st::kTagTensorF32, tensor)  // a tensor of 2 rows, still info
          .section(1, "spin", st::kTagF32Array, le<float>({0.5f, 1.5f}))
          .section(1, "forces", st::kTagF32Array, le<float>({1, 2}))
          .section(5, "other", st::kTagF64, le<double>({1}))
          .section(2, "dup", st::kTagF64, le<double>({1}))
          .section(2, "dup", st::kTagF64, le<double>({2}))
          .build();
  Ref view = view_of(std::move(record), st::kTagVec3F32);
  Bytes bad_key = RecordBuilder::atoms(kPositions)
                      .section(1, "\xff", st::kTagF32Array, le<float>({1, 2}))
                      .build();
  Ref bad = view_of(std::move(bad_key), st::kTagVec3F32);
  run(R"py(
e = m._ase_payload()
assert sorted(e[9]) == ["ids", "rows", "spin"] and sorted(e[10]) == ["dup", "grid", "three"]
same(e[9]["ids"], np.array([7, 8]))
same(e[9]["rows"], m["rows"])
same(e[10]["grid"], np.array([[1.0], [2.0]], dtype=np.float32))
assert e[10]["dup"] == 2.0  # the later section wins
assert sorted(m._ase_builtin_tuple_fast(copy_arrays=False)[10]) == ["dup", "grid", "ids", "rows",
                                                                    "three"]
assert raises(ValueError, lambda: bad._ase_payload(copy_arrays=False)) == (
    "Invalid UTF-8 in section key")
assert bad._ase_payload(copy_arrays=False, copy_info=False)[9:] == (None, None)
)py",
      {{"m", view.get()}, {"bad", bad.get()}});
  EXPECT_TRUE(is_view(view));
  EXPECT_TRUE(is_view(bad));
}

TEST_F(ViewTest, ZeroAtomsAndSinglePrecisionPositions) {
  Ref empty = view_of(RecordBuilder::f32_atoms(0).build(), st::kTagVec3F32);
  Ref f32 = view_of(RecordBuilder::atoms(kPositions).build(), st::kTagVec3F32);
  run(R"py(
assert len(empty) == 0 and list(empty) == [] and empty.atoms() == []
assert empty.positions.shape == (0, 3) and empty.atomic_numbers.shape == (0,)
assert empty.forces is None and empty.energy is None and empty.pbc is None
assert repr(empty) == "Molecule(n_atoms=0, has_forces=false, has_energy=false)"
assert f32.positions.dtype == np.float32 and f32.atomic_numbers.tolist() == [1, 2]
assert raises(IndexError, lambda: f32[2]) == "Atom index 2 out of bounds for molecule of length 2"
assert repr(f32[-2]) == "Atom(x=0, y=1, z=2, atomic_number=1)"
)py",
      {{"empty", empty.get()}, {"f32", f32.get()}});
}

}  // namespace
}  // namespace corvelin::py
