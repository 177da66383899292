// The two paths of add_arrays_batch on the same input: the fast canonical path stores the same
// files as the general path, and refuses a bad input with the same message. Inputs are made by
// Python code in the embedded interpreter; each path stores into a database of its own.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "binding/exception.hpp"
#include "binding/numpy.hpp"
#include "binding/python.hpp"
#include "database.hpp"
#include "database_batch.hpp"
#include "support/embedded_python.hpp"

namespace corvelin::py {
namespace {

// Canonical inputs of every kind: each case below changes some of them.
constexpr const char* kInputs = R"py(
rng = np.random.default_rng(7)
B, N = 5, 3
f32 = lambda *shape: rng.normal(size=shape).astype(np.float32)
args = dict(
    positions=f32(B, N, 3), atomic_numbers=rng.integers(1, 90, (B, N), dtype=np.uint8),
    energy=rng.normal(size=B), forces=f32(B, N, 3), charges=rng.normal(size=(B, N)),
    velocities=f32(B, N, 3), cell=f32(B, 3, 3), stress=rng.normal(size=(B, 3, 3)),
    pbc=rng.integers(0, 2, (B, 3)).astype(bool), name=[f"m{i}" for i in range(B)],
    properties={"s": [f"t{i}" * i for i in range(B)], "f": f32(B), "i": np.arange(B),
                "m": rng.integers(0, 9, (B, 4)), "v": rng.normal(size=(B, 2, 3)),
                "t": f32(B, 2, 3, 4), "e": np.empty((B, 0), np.float32)},
    atom_properties={"q": f32(B, N), "x": f32(B, N, 3), "y": rng.integers(0, 9, (B, N, 2),
                     dtype=np.int32)},
)
)py";

class BatchPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    run("import shutil, tempfile\nfolder = tempfile.mkdtemp()");
    run(kInputs);
  }

  void TearDown() override { run("shutil.rmtree(folder)"); }

  // Runs `code` in the test's own globals, which keep what earlier code bound.
  void run(const std::string& code) { python_.run(code); }

  PyObject* global(const char* name) { return python_.get(name); }

  // The arguments in `args` as the call boundary converts them (borrowed from the dict).
  BatchArgs batch_args() {
    PyObject* dict = global("args");
    auto get = [&](const char* key) {
      PyObject* value = PyDict_GetItemString(dict, key);
      return value == Py_None ? nullptr : value;
    };
    BatchArgs args;
    args.positions = get("positions");
    args.atomic_numbers = reinterpret_cast<PyArrayObject*>(get("atomic_numbers"));
    for (const storage::Builtin b : kFloatBuiltins) {
      args.floats[static_cast<std::size_t>(b)] = get(std::string(storage::builtin_key(b)).c_str());
    }
    args.pbc = reinterpret_cast<PyArrayObject*>(get("pbc"));
    if (PyObject* name = get("name")) {
      args.name.emplace();
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(name); ++i) {
        args.name->push_back(PyUnicode_AsUTF8(PyList_GET_ITEM(name, i)));
      }
    }
    args.properties = get("properties");
    args.atom_properties = get("atom_properties");
    return args;
  }

  // A new database object in the test's folder, in a file of its own.
  Ref database(const std::string& name) {
    const std::string path = std::string(PyUnicode_AsUTF8(global("folder"))) + "/" + name +
                             std::to_string(paths_.size()) + ".cvl";
    auto type = py_atom_database_type();
    EXPECT_TRUE(type.has_value());
    Ref db =
        Ref::steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(*type), "s", path.c_str()));
    EXPECT_TRUE(db) << take_exception_text();
    paths_.push_back(path);
    return db;
  }

  static storage::AtomDatabase& db_of(const Ref& object) {
    return database_object(object.get()).db;
  }

  static std::vector<char> file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // Both paths store `args` into databases of their own; their files must be equal.
  void expect_same_files(const std::string& label) {
    SCOPED_TRACE(label);
    BatchArgs args = batch_args();
    Ref fast = database(label + "-fast");
    Ref general = database(label + "-general");
    auto done = try_add_arrays_batch_fast_canonical(db_of(fast), args);
    ASSERT_TRUE(done.has_value()) << done.error().message;
    EXPECT_EQ(*done, FastOutcome::kDone);
    auto stored = add_arrays_batch_general(db_of(general), args);
    ASSERT_TRUE(stored.has_value()) << stored.error().message;
    ASSERT_TRUE(db_of(fast).flush());
    ASSERT_TRUE(db_of(general).flush());
    EXPECT_EQ(db_of(fast).len(), db_of(general).len());
    const auto a = file_bytes(paths_[paths_.size() - 2]);
    EXPECT_GT(a.size(), 8192u);
    EXPECT_EQ(a, file_bytes(paths_.back()));
  }

  test::PythonScope python_;
  std::vector<std::string> paths_;
};

TEST_F(BatchPathsTest, FastPathStoresTheGeneralPathsFiles) {
  expect_same_files("every field");
  run("args['cell'] = args['cell'].astype(np.float64); args['stress'] = f32(B, 3, 3)");
  expect_same_files("other matrix precisions");
  run("for k in ('energy', 'charges', 'velocities', 'name', 'properties'): args[k] = None");
  expect_same_files("some fields");
  run(R"py(
B, N = 1024, 2
args = dict(positions=f32(B, N, 3), atomic_numbers=np.ones((B, N), np.uint8),
            forces=f32(B, N, 3), pbc=np.ones((B, 3), bool), name=[str(i) for i in range(B)],
            properties={"s": [str(i) for i in range(B)]})
)py");
  expect_same_files("built on the pool");
  run("B, N = 4, 0\nargs = dict(positions=f32(B, N, 3), atomic_numbers=np.ones((B, N), np.uint8),"
      " energy=np.zeros(B), atom_properties={'q': f32(B, N)})");
  expect_same_files("no atoms");
}

TEST_F(BatchPathsTest, BothPathsRefuseABadInputWithOneMessage) {
  const char* cases[] = {
      "args['positions'] = f32(B, N, 4)",
      "args['positions'] = np.asfortranarray(f32(B, N, 3))",
      "args['atomic_numbers'] = np.ones((B, N + 1), np.uint8)",
      "args['atomic_numbers'] = np.asfortranarray(np.ones((B, N), np.uint8))",
      "args['energy'] = rng.normal(size=B + 1)",
      "args['energy'] = rng.normal(size=2 * B)[::2]",
      "args['forces'] = f32(B, N, 4)",
      "args['forces'] = np.asfortranarray(f32(B, N, 3))",
      "args['charges'] = rng.normal(size=(B, N + 1))",
      "args['charges'] = np.asfortranarray(rng.normal(size=(B, N)))",
      "args['velocities'] = f32(B + 1, N, 3)",
      "args['cell'] = f32(B, 3, 2)",
      "args['cell'] = np.asfortranarray(f32(B, 3, 3))",
      "args['stress'] = rng.normal(size=(B, 2, 3))",
      "args['pbc'] = np.ones((B, 2), bool)",
      "args['name'] = ['a'] * (B + 1)",
      "args['properties']['k' * 256] = np.arange(B)",
      "args['atom_properties']['q'] = f32(B, N + 1)",
      "args['forces'] = f32(B, N, 4); args['cell'] = f32(B, 3, 2)",
  };
  for (const char* change : cases) {
    SCOPED_TRACE(change);
    run(kInputs);
    run(change);
    BatchArgs args = batch_args();
    Ref fast = database("fast");
    Ref general = database("general");
    auto fast_result = try_add_arrays_batch_fast_canonical(db_of(fast), args);
    auto general_result = add_arrays_batch_general(db_of(general), args);
    ASSERT_FALSE(fast_result.has_value());
    ASSERT_FALSE(general_result.has_value());
    EXPECT_EQ(fast_result.error(), general_result.error());
    EXPECT_EQ(db_of(fast).len(), 0u);
  }
}

}  // namespace
}  // namespace corvelin::py
