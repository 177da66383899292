// PyAtomDatabase: the class, its constructor, open, length, indexing and flush.
#include "database.hpp"

#include <array>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "binding/boundary.hpp"
#include "binding/numpy.hpp"
#include "binding/type.hpp"
#include "database_flat.hpp"

namespace corvelin::py {
namespace {

constexpr const char* kClassDoc =
    "PyAtomDatabase(path, compression=\"none\", level=3, overwrite=False)\n--\n\nPython wrapper "
    "for AtomDatabase";

constexpr const char* kGetMoleculesFlatDoc =
    "get_molecules_flat($self, indices)\n--\n\n"
    "Get multiple molecules as batched numpy arrays (zero-copy fast path).\n\n"
    "Returns a dict with contiguous arrays instead of per-molecule Python objects.\n"
    "This is the fastest way to load training batches.\n\n"
    "The dict always contains:\n"
    "  \"n_atoms\":        uint32   (n_molecules,)\n"
    "  \"positions\":      float32  (total_atoms, 3)\n"
    "  \"atomic_numbers\": uint8    (total_atoms,)\n\n"
    "Optional builtin fields (present if the first molecule has them):\n"
    "  \"energy\":         float64  (n_molecules,)\n"
    "  \"forces\":         float32  (total_atoms, 3)\n"
    "  \"charges\":        float64  (total_atoms,)\n"
    "  \"velocities\":     float32  (total_atoms, 3)\n"
    "  \"cell\":           float64  (n_molecules, 3, 3)\n"
    "  \"stress\":         float64  (n_molecules, 3, 3)\n"
    "  \"pbc\":            bool     (n_molecules, 3)\n\n"
    "Custom properties are in nested dicts:\n"
    "  \"atom_properties\": {key: array, ...}\n"
    "  \"properties\":      {key: array, ...}";

PyTypeObject g_database_type;  // zero until py_atom_database_type() readies it

PyErrValue file_exists(std::string_view path) {
  return {PyExcKind::FileExistsError,
          "Database file already exists at '" + std::string(path) +
              "'. Use Database.open(path) for read-only access, Database.open(path, mmap=False) "
              "to append, or pass overwrite=True to recreate it."};
}

// Whether the file system reports an entry at `path`, following symbolic links (a folder
// counts). A status query that fails for any reason counts as no entry.
bool path_has_entry(const std::string& path) {
  std::error_code failed;
  const std::filesystem::file_status status = std::filesystem::status(path, failed);
  return !failed && std::filesystem::exists(status);
}

// The wrapper of a new handle. REQUIRES: `type` is the class (or its readied type object).
PyResult<Ref> wrap_database(PyTypeObject* type, storage::AtomDatabase db) {
  return new_instance<PyAtomDatabaseObject>(type, [&](PyAtomDatabaseObject* object) {
    new (&object->db) storage::AtomDatabase(std::move(db));
    new (&object->borrow) Borrow();
  });
}

// A path the file system can be asked about: a NUL byte would silently cut it short. Checked
// only when the file system is first used, after every other argument check.
PyResult<void> check_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return value_error("IO error: path contains a NUL byte");
  }
  return {};
}

PyResult<std::int32_t> arg_i32(PyObject* object, const char* name) {
  CORVELIN_ASSIGN_OR_RETURN(const std::int64_t value, arg_i64(object, name));
  if (value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(PyErrValue::overflow_error(
        "argument '" + std::string(name) + "': " + std::to_string(value) +
        " is out of range for a signed 32-bit integer"));
  }
  return static_cast<std::int32_t>(value);
}

// "none", "lz4" or "zstd" in any letter case.
PyResult<CompressionType> compression_from_name(std::string_view name, std::int32_t level) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "none") return CompressionType::none(level);
  if (lower == "lz4") return CompressionType::lz4(level);
  if (lower == "zstd") return CompressionType::zstd(level);
  return value_error("Invalid compression type");
}

PyResult<Ref> construct(PyTypeObject* type, const CallArgs& call) {
  static constexpr std::array<Param, 4> kParams = {required("path"), optional("compression"),
                                                   optional("level"), optional("overwrite")};
  CORVELIN_ASSIGN_OR_RETURN(const auto args, bind_args("PyAtomDatabase", kParams, call));
  CORVELIN_ASSIGN_OR_RETURN(const std::string_view path_text, arg_str(args[0], "path"));
  const std::string path(path_text);
  std::string_view name = "none";
  if (args[1] != nullptr) {
    CORVELIN_ASSIGN_OR_RETURN(name, arg_str(args[1], "compression"));
  }
  std::int32_t level = 3;
  if (args[2] != nullptr) {
    CORVELIN_ASSIGN_OR_RETURN(level, arg_i32(args[2], "level"));
  }
  bool overwrite = false;
  if (args[3] != nullptr) {
    CORVELIN_ASSIGN_OR_RETURN(overwrite, arg_bool(args[3], "overwrite"));
  }
  CORVELIN_ASSIGN_OR_RETURN(const CompressionType compression, compression_from_name(name, level));
  CORVELIN_RETURN_IF_ERROR(check_path(path));
  if (!overwrite && path_has_entry(path)) return std::unexpected(file_exists(path));

  // Without overwrite the file is created exclusively: a file that appears at the path at any
  // moment before the new one is in place is never replaced.
  Result<storage::AtomDatabase> created =
      overwrite ? storage::AtomDatabase::create_with_format(path, compression)
                : storage::AtomDatabase::create_new_with_format(path, compression);
  if (!created) {
    const Error& error = created.error();
    if (!overwrite && error.kind() == ErrorKind::Io && error.os_code() == EEXIST) {
      return std::unexpected(file_exists(path));
    }
    return std::unexpected(PyErrValue::from_engine(error));
  }
  return wrap_database(type, std::move(*created));
}

PyResult<Ref> open_database(PyObject* /*static*/, const CallArgs& call) {
  static constexpr std::array<Param, 3> kParams = {required("path"), optional("mmap"),
                                                   optional("populate")};
  CORVELIN_ASSIGN_OR_RETURN(const auto args, bind_args("open", kParams, call));
  CORVELIN_ASSIGN_OR_RETURN(const std::string_view path_text, arg_str(args[0], "path"));
  const std::string path(path_text);
  bool mmap = true;
  if (args[1] != nullptr) {
    CORVELIN_ASSIGN_OR_RETURN(mmap, arg_bool(args[1], "mmap"));
  }
  bool populate = false;
  if (args[2] != nullptr) {
    CORVELIN_ASSIGN_OR_RETURN(populate, arg_bool(args[2], "populate"));
  }
  if (populate && !mmap) return value_error("populate=True requires mmap=True");
  CORVELIN_RETURN_IF_ERROR(check_path(path));
  Result<storage::AtomDatabase> opened =
      storage::AtomDatabase::open_with_options(path, mmap, populate);
  if (!opened) return std::unexpected(PyErrValue::from_engine(opened.error()));
  CORVELIN_ASSIGN_OR_RETURN(PyTypeObject * type, py_atom_database_type());
  return wrap_database(type, std::move(*opened));
}

PyResult<Ref> flush(PyObject* self) {
  PyAtomDatabaseObject& object = database_object(self);
  CORVELIN_ASSIGN_OR_RETURN(const auto guard, object.borrow.exclusive());
  if (Status done = object.db.flush(); !done) {
    return std::unexpected(PyErrValue::from_engine(done.error()));
  }
  return none();
}

PyResult<Py_ssize_t> length(PyObject* self) {
  PyAtomDatabaseObject& object = database_object(self);
  CORVELIN_ASSIGN_OR_RETURN(const auto guard, object.borrow.shared());
  const std::uint64_t n = object.db.len();
  if (n > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) {
    return std::unexpected(PyErrValue::overflow_error("database length does not fit a Py_ssize_t"));
  }
  return static_cast<Py_ssize_t>(n);
}

PyResult<Ref> subscript(PyObject* self, PyObject* key) {
  CORVELIN_ASSIGN_OR_RETURN(const std::uint64_t index, arg_index(key, "index"));
  return get_molecule_at(self, index);
}

// The sequence item slot, which iteration uses (it stops at the first IndexError).
PyResult<Ref> item(PyObject* self, Py_ssize_t index) {
  if (index < 0) {
    return std::unexpected(PyErrValue::overflow_error("can't convert negative int to unsigned"));
  }
  return get_molecule_at(self, static_cast<std::uint64_t>(index));
}

PyMethodDef g_methods[] = {
    {"open", as_cfunction(fastcall_method<open_database>),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "open(path, mmap=True, populate=False)\n--\n\nOpen an existing database.\n\nBy default this "
     "uses a memory-mapped index and is read-only. Reopen with\n`mmap=False` if you need to "
     "append molecules."},
    {"add_molecule", as_cfunction(fastcall_method<db_add_molecule>), METH_FASTCALL | METH_KEYWORDS,
     "add_molecule($self, molecule)\n--\n\nAdd a molecule to the database"},
    {"add_molecules", as_cfunction(fastcall_method<db_add_molecules>),
     METH_FASTCALL | METH_KEYWORDS,
     "add_molecules($self, molecules)\n--\n\nAdd multiple molecules (processed in parallel)"},
    {"add_arrays_batch", as_cfunction(fastcall_method<db_add_arrays_batch>),
     METH_FASTCALL | METH_KEYWORDS,
     "add_arrays_batch($self, positions, atomic_numbers, *, energy=None, forces=None, "
     "charges=None, velocities=None, cell=None, stress=None, pbc=None, name=None, "
     "properties=None, atom_properties=None)\n--\n\nAdd a batch of molecules from stacked numpy "
     "arrays.\n\nThis avoids creating one Python Molecule object per record."},
    {"get_molecule", as_cfunction(fastcall_method<db_get_molecule>), METH_FASTCALL | METH_KEYWORDS,
     "get_molecule($self, index)\n--\n\nGet a molecule by index as a lazy view-backed molecule."},
    {"get_molecules", as_cfunction(fastcall_method<db_get_molecules>),
     METH_FASTCALL | METH_KEYWORDS,
     "get_molecules($self, indices)\n--\n\nGet multiple molecules by indices (parallel batch "
     "reading)\n\nThis is MUCH faster than calling get_molecule() in a loop!\nUses parallel I/O "
     "to read multiple molecules at once.\n\nParameters:\n- indices: List of molecule indices to "
     "fetch\n\nReturns:\n- List of molecules"},
    {"get_molecules_flat", as_cfunction(fastcall_method<db_get_molecules_flat>),
     METH_FASTCALL | METH_KEYWORDS, kGetMoleculesFlatDoc},
    {"flush", as_cfunction(noargs_method<flush>), METH_NOARGS,
     "flush($self)\n--\n\nFlush and save the database"},
    {nullptr, nullptr, 0, nullptr},
};

PyMappingMethods g_mapping = {
    length_slot<length>,
    subscript_slot<subscript>,
    nullptr,
};

// Only the item slot: with no sequence length, CPython never turns a negative index into a
// positive one on our behalf.
PySequenceMethods g_sequence = {
    nullptr, nullptr, nullptr, item_slot<item>, nullptr,
    nullptr, nullptr, nullptr, nullptr,         nullptr,
};

// An exact int as an index: CPython's OverflowError when it is negative or past 2^64 - 1. Runs
// no Python code.
PyResult<std::uint64_t> exact_int_index(PyObject* number) {
  const unsigned long long value = PyLong_AsUnsignedLongLong(number);
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return already_set();
  return static_cast<std::uint64_t>(value);
}

// The items of an exact list or tuple as indices, in order, each converted as arg_index does.
// Exact ints are read in place, which runs no Python code, so a list cannot change meanwhile.
// At the first other item a list is copied into a tuple (the copy that a conversion of any
// sequence starts from) and read from there on, since converting that item may run code that
// changes the list.
PyResult<std::vector<std::uint64_t>> list_indices(PyObject* object, const char* name) {
  Ref copy;  // the list's items, once an item that is not an exact int is reached
  PyObject* const* items = PySequence_Fast_ITEMS(object);  // borrowed from `object` or `copy`
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(object);
  std::vector<std::uint64_t> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (PyLong_CheckExact(items[i])) {
      CORVELIN_ASSIGN_OR_RETURN(const std::uint64_t value, exact_int_index(items[i]));
      out.push_back(value);
      continue;
    }
    if (!copy && PyList_CheckExact(object)) {
      CORVELIN_ASSIGN_OR_RETURN(copy, checked(PyList_AsTuple(object)));
      items = PySequence_Fast_ITEMS(copy.get());
    }
    CORVELIN_ASSIGN_OR_RETURN(const std::uint64_t value, arg_index(items[i], name));
    out.push_back(value);
  }
  return out;
}

}  // namespace

PyResult<std::uint64_t> arg_index(PyObject* object, const char* name) {
  Ref number = Ref::steal(PyNumber_Index(object));
  if (!number) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return already_set();
    PyErr_Clear();
    return type_error("argument '" + std::string(name) + "': '" + Py_TYPE(object)->tp_name +
                      "' object cannot be interpreted as an integer");
  }
  return exact_int_index(number.get());
}

PyResult<Ref> arg_sequence(PyObject* object, const char* name) {
  if (PyUnicode_Check(object) || !PySequence_Check(object)) {
    return type_error("argument '" + std::string(name) + "': '" + Py_TYPE(object)->tp_name +
                      "' object is not a sequence of the expected items");
  }
  // A tuple cannot change while its items are converted (their __index__ may run any code).
  if (PyTuple_CheckExact(object)) return Ref::borrow(object);
  return checked(PySequence_Tuple(object));
}

PyResult<std::vector<std::uint64_t>> arg_index_list(PyObject* object, const char* name) {
  // Lists, tuples and integer arrays are read directly; any other object, and an array with a
  // negative element, go through the conversion of any sequence, which gives the same values and
  // the same first error.
  if (PyList_CheckExact(object) || PyTuple_CheckExact(object)) return list_indices(object, name);
  if (std::optional<std::vector<std::uint64_t>> values = nonnegative_integer_vector(object)) {
    return std::move(*values);
  }
  return arg_list(object, name, arg_index);
}

PyResult<PyTypeObject*> py_atom_database_type() {
  ClassDef def;
  def.name = "PyAtomDatabase";
  def.doc = kClassDoc;
  def.basicsize = sizeof(PyAtomDatabaseObject);
  def.dealloc = dealloc_instance<PyAtomDatabaseObject>;
  def.new_slot = new_slot<construct>;
  def.vectorcall = vectorcall_slot<construct>;
  def.methods = g_methods;
  def.mapping = &g_mapping;
  def.sequence = &g_sequence;
  return ready_class(g_database_type, def);
}

}  // namespace corvelin::py
