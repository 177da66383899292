// get_molecules_flat on records that no Python caller can write: sections of odd sizes, stray
// kinds and tags, periodic flags other than 0 and 1, atom tensors that break the shape rules.
// The database is written by the engine from hand-made records; the checks run as Python code
// in the embedded interpreter.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "binding/python.hpp"
#include "corvelin/storage/database.hpp"
#include "corvelin/storage/record_view.hpp"
#include "corvelin/storage/soa.hpp"
#include "database.hpp"
#include "support/byte_fixtures.hpp"
#include "support/embedded_python.hpp"
#include "support/record_fixtures.hpp"

namespace corvelin::py {
namespace {

namespace st = storage;
using test::le;

// One section of a hand-made record.
struct Section {
  std::uint8_t kind;
  std::string key;
  std::uint8_t tag;
  Bytes payload;
};

// A record of `n` atoms (positions 0, 1, 2, ...) with `sections` in the given order.
Bytes record(std::uint32_t n, const std::vector<Section>& sections) {
  std::vector<float> positions(3 * n);
  for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = static_cast<float>(i);
  const Bytes numbers(n, 6);
  std::vector<st::SoaSectionRef> refs;
  for (const Section& s : sections) refs.push_back({s.key, s.payload, s.kind, s.tag});
  st::SoaRecordParts parts;
  parts.positions = {reinterpret_cast<const std::uint8_t*>(positions.data()), 4 * positions.size()};
  parts.atomic_numbers = numbers;
  parts.custom = refs;
  return st::build_soa_record_unchecked(parts).value();
}

class FlatTest : public ::testing::Test {
 protected:
  void TearDown() override { std::remove(path_.c_str()); }

  // Commits `records` under the first record's own flat schema, so that they are read in
  // ordered mode whatever their sections hold.
  void commit(const std::vector<Bytes>& records) {
    const st::SoaRecordRef first = st::parse_mol_fast_soa(records[0], 12).value();
    st::DatabaseSchema schema;
    schema.positions_type = st::kTagVec3F32;
    for (const auto& s : first.sections) {
      schema.sections.push_back(st::section_schema_from_ref(s, first.n_atoms).value());
    }
    commit_with_schema(records, schema);
  }

  // Commits `records` under `schema`, taken as given.
  void commit_with_schema(const std::vector<Bytes>& records, const st::DatabaseSchema& schema) {
    auto db = st::AtomDatabase::create_with_format(path_, CompressionType::none());
    ASSERT_TRUE(db);
    std::vector<st::BorrowedRecord> borrowed;
    for (const Bytes& r : records) borrowed.push_back({r, load_le<std::uint32_t>(r.data())});
    ASSERT_TRUE(db->add_raw_soa_records_with_schema(borrowed, schema));
    ASSERT_TRUE(db->flush());
  }

  // Runs `code` with `db` bound to the committed database, opened mapped and unmapped; a
  // Python exception fails the test with its text.
  void check(const std::string& code) {
    Ref path = Ref::steal(PyUnicode_FromString(path_.c_str()));
    test::run_python(
        "for mmap in (True, False):\n    db = PyAtomDatabase.open(path, mmap=mmap)\n" +
            indented(code),
        {{"PyAtomDatabase", reinterpret_cast<PyObject*>(py_atom_database_type().value())},
         {"path", path.get()}});
  }

 private:
  static std::string indented(const std::string& code) {
    std::string out = "    ";
    for (char c : code) {
      out += c;
      if (c == '\n') out += "    ";
    }
    return out;
  }

  std::string path_ = ::testing::TempDir() + "py_flat_test_" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".cvl";
};

TEST_F(FlatTest, SectionsWhoseSizeDoesNotMakeWholeRowsAreRefused) {
  // Each molecule's payload must hold whole values and whole rows: 8 bytes of a 3x3 matrix,
  // one periodic flag or 4 bytes of a float64 would otherwise run into the next molecule.
  const std::vector<Section> odd = {{2, "m", st::kTagMat3F64, le(1.0)}};
  commit({record(1, odd), record(2, odd), record(1, odd)});
  check(R"py(assert raises(ValueError, lambda: db.get_molecules_flat([0])) == \
    "ValueError: cannot reshape array of size 1 into shape (0,3,3)"
assert raises(ValueError, lambda: db.get_molecules_flat([0, 1, 2])).startswith("ValueError: ")
)py");
  const std::vector<Section> flag = {{2, "p", st::kTagPbc, {1}}};
  commit({record(1, flag), record(1, flag), record(1, flag)});
  check(R"py(assert raises(ValueError, lambda: db.get_molecules_flat([0, 1, 2])) == \
    "ValueError: cannot reshape array of size 3 into shape (0,3)"
)py");
  const std::vector<Section> half = {{2, "h", st::kTagF64, le(1.5f)}};
  commit({record(1, half), record(1, half)});
  check(R"py(assert raises(ValueError, lambda: db.get_molecules_flat([0, 1])) == \
    "Byte length 4 is not a multiple of element size 8"
)py");
}

TEST_F(FlatTest, StrayKindsTagsAndFlags) {
  const std::vector<Section> a = {{0, "pbc", st::kTagPbc, {0, 2, 1}},
                                  {5, "odd_kind", st::kTagF64, le(2.5)},
                                  {2, "unknown", 30, {1, 2, 3}},
                                  {2, "nothing", st::kTagNull, {}},
                                  {1, "mat", st::kTagMat3F32, Bytes(36, 0)}};
  commit({record(1, a), record(1, a)});
  check(R"py(got = db.get_molecules_flat([1, 0])
assert list(got) == ["n_atoms", "positions", "atomic_numbers", "pbc", "odd_kind",
                     "atom_properties", "properties"]
assert got["pbc"].tolist() == [[False, True, True]] * 2
assert got["odd_kind"].tolist() == [2.5, 2.5]
assert got["properties"] == {"nothing": [None, None]}
assert got["atom_properties"]["mat"].shape == (2, 3, 3)
)py");
}

TEST_F(FlatTest, LockedSlotsNoRecordCanHoldAreZeros) {
  // The lock claims an f64 array of 512 values that no record holds (keyed mode: the first
  // record lacks "e" as well).
  const Bytes first = record(1, {});
  const Bytes second = record(1, {{0, "energy", st::kTagF64, le(2.5)}});
  st::DatabaseSchema schema;
  schema.positions_type = st::kTagVec3F32;
  schema.sections = {{"energy", 0, st::kTagF64, false, 8, 8},
                     {"big", 2, st::kTagF64Array, false, 8, 4096}};
  commit_with_schema({first, second}, schema);
  check(R"py(got = db.get_molecules_flat([0, 1, 0])
assert got["energy"].tolist() == [0.0, 2.5, 0.0]
big = got["properties"]["big"]
assert big.dtype == np.float64 and big.shape == (3 * 512,) and not big.any()
)py");
}

TEST_F(FlatTest, AtomTensorsMustStartWithTheAtomCount) {
  const auto tensor = [](std::vector<std::uint32_t> shape, std::size_t values) {
    return std::vector<Section>{
        {1, "f", st::kTagTensorF32, test::tensor_payload(std::move(shape), Bytes(4 * values, 0))}};
  };
  commit({record(2, tensor({2, 2}, 4)), record(2, tensor({3, 2}, 6)), record(2, tensor({}, 1))});
  check(R"py(assert db.get_molecules_flat([0, 0])["atom_properties"]["f"].shape == (4, 2)
tail = " It cannot be flat-batched/concatenated. Retrieve molecules individually with get_molecule(s) instead."
assert raises(ValueError, lambda: db.get_molecules_flat([0, 1, 2])) == \
    "Atom tensor property 'f' has shape [3, 2]; first dimension Some(3) does not match atom count 2." + tail
assert raises(ValueError, lambda: db.get_molecules_flat([0, 2])) == \
    "Atom tensor property 'f' has shape []; first dimension None does not match atom count 2." + tail
)py");
}

}  // namespace
}  // namespace corvelin::py
