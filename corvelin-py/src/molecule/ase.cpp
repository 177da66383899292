// The ASE export tuple of a PyMolecule.
#include "molecule/ase.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "corvelin/storage/dtypes.hpp"
#include "molecule/backing.hpp"
#include "molecule/fields.hpp"
#include "molecule/molecule.hpp"
#include "molecule/properties.hpp"
#include "molecule/view_readers.hpp"

namespace corvelin::py {
namespace {

namespace st = storage;

// The builtin fields of the tuple, items 2 to 8, in tuple order.
constexpr std::array<st::Builtin, 7> kTupleFields = {
    st::Builtin::Cell,   st::Builtin::Pbc,    st::Builtin::Velocities, st::Builtin::Energy,
    st::Builtin::Forces, st::Builtin::Stress, st::Builtin::Charges};

constexpr std::size_t kTupleItems = 11;

struct ExportFlags {
  bool copy_info = true;
  bool copy_arrays = true;
};

PyResult<ExportFlags> parse_flags(const char* callable, const CallArgs& call) {
  static constexpr std::array<Param, 2> kParams = {keyword_only("copy_info"),
                                                   keyword_only("copy_arrays")};
  CORVELIN_ASSIGN_OR_RETURN(const auto args, bind_args(callable, kParams, call));
  ExportFlags flags;
  if (args[0] != nullptr) {
    CORVELIN_ASSIGN_OR_RETURN(flags.copy_info, arg_bool(args[0], "copy_info"));
  }
  if (args[1] != nullptr) {
    CORVELIN_ASSIGN_OR_RETURN(flags.copy_arrays, arg_bool(args[1], "copy_arrays"));
  }
  return flags;
}

enum class Destination { Arrays, Info, Nowhere };

// Atom scope goes to the arrays dict unless its key is reserved; molecule scope goes there only
// when it is a per-atom array with an unreserved key, and otherwise to the info dict.
Destination place(bool atom_scope, bool per_atom, std::string_view key, const ExportFlags& flags) {
  const bool to_arrays = flags.copy_arrays && !is_reserved_ase_array_key(key);
  if (atom_scope) return to_arrays ? Destination::Arrays : Destination::Nowhere;
  if (to_arrays && per_atom) return Destination::Arrays;
  return flags.copy_info ? Destination::Info : Destination::Nowhere;
}

// A 1-D array of n values or a vector array of n rows (never a tensor).
bool owned_per_atom(const PropertyValue& value, std::size_t n) {
  return std::visit(
      [n](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::vector<double>> ||
                      std::is_same_v<T, std::vector<float>> ||
                      std::is_same_v<T, std::vector<std::int64_t>> ||
                      std::is_same_v<T, std::vector<std::int32_t>> ||
                      std::is_same_v<T, std::vector<Vec3F32>> ||
                      std::is_same_v<T, std::vector<Vec3F64>>) {
          return v.size() == n;
        } else {
          return false;
        }
      },
      value);
}

// The same test on a stored payload: tags 3 to 8 (1-D and vector arrays) with one element per
// atom.
bool view_per_atom(std::uint8_t tag, std::size_t payload_len, std::size_t n) {
  return tag >= st::kTagF64Array && tag <= st::kTagI32Array &&
         payload_len == st::kElemBytes[tag] * n;
}

// The arrays and info dicts, filled entry by entry; a later key replaces an earlier one.
class AseDicts {
 public:
  static PyResult<AseDicts> create() {
    CORVELIN_ASSIGN_OR_RETURN(Ref arrays, checked(PyDict_New()));
    CORVELIN_ASSIGN_OR_RETURN(Ref info, checked(PyDict_New()));
    return AseDicts(std::move(arrays), std::move(info));
  }

  PyResult<void> store(Destination to, std::string_view key, const Ref& value) {
    CORVELIN_ASSIGN_OR_RETURN(
        const Ref text,
        checked(PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), "strict")));
    PyObject* dict = to == Destination::Arrays ? arrays_.get() : info_.get();
    if (PyDict_SetItem(dict, text.get(), value.get()) < 0) return already_set();
    return {};
  }

  // Each dict, or None when it stayed empty.
  Ref take_arrays() { return take(arrays_); }
  Ref take_info() { return take(info_); }

 private:
  AseDicts(Ref arrays, Ref info) : arrays_(std::move(arrays)), info_(std::move(info)) {}
  static Ref take(Ref& dict) { return PyDict_GET_SIZE(dict.get()) == 0 ? none() : std::move(dict); }

  Ref arrays_;
  Ref info_;
};

PyResult<void> append_owned_ase_properties(const Molecule& m, const ExportFlags& flags,
                                           AseDicts& dicts) {
  const std::size_t n = m.n_atoms();
  if (flags.copy_arrays) {
    for (const auto& [key, value] : m.atom_properties) {
      if (is_reserved_ase_array_key(key)) continue;
      // A molecule from a pickle payload may carry atom-scope values of another length.
      CORVELIN_RETURN_IF_ERROR(check_atom_property(key, value, n));
      CORVELIN_ASSIGN_OR_RETURN(const Ref object, property_value_to_pyobject(value));
      CORVELIN_RETURN_IF_ERROR(dicts.store(Destination::Arrays, key, object));
    }
  }
  for (const auto& [key, value] : m.properties) {
    const Destination to = place(false, owned_per_atom(value, n), key, flags);
    if (to == Destination::Nowhere) continue;
    CORVELIN_ASSIGN_OR_RETURN(const Ref object, property_value_to_pyobject(value));
    CORVELIN_RETURN_IF_ERROR(dicts.store(to, key, object));
  }
  return {};
}

PyResult<void> append_view_ase_properties(const storage::SoaMoleculeView& v,
                                          const ExportFlags& flags, AseDicts& dicts) {
  const std::size_t n = v.n_atoms();
  for (const storage::LazySection& section : v.custom_sections()) {
    // Every key is checked, also of a section that is left out.
    CORVELIN_ASSIGN_OR_RETURN(const std::string_view key, v.lazy_section_key(section));
    const bool atom_scope = section.kind == st::kKindAtomProperty;
    if (!atom_scope && section.kind != st::kKindMoleculeProperty) continue;
    const bool per_atom = !atom_scope && view_per_atom(section.type_tag, section.payload_len, n);
    const Destination to = place(atom_scope, per_atom, key, flags);
    if (to == Destination::Nowhere) continue;
    CORVELIN_ASSIGN_OR_RETURN(const Ref object, property_section_to_pyobject(v, section));
    CORVELIN_RETURN_IF_ERROR(dicts.store(to, key, object));
  }
  return {};
}

bool has_custom_properties(const MoleculeBacking& backing) {
  return std::visit(
      Overloaded{
          [](const Molecule& m) { return !m.atom_properties.empty() || !m.properties.empty(); },
          [](const storage::SoaMoleculeView& v) { return !v.custom_sections().empty(); }},
      backing);
}

// Items 9 and 10.
PyResult<std::array<Ref, 2>> custom_dicts(const MoleculeBacking& backing,
                                          const ExportFlags& flags) {
  if (!(flags.copy_info || flags.copy_arrays) || !has_custom_properties(backing)) {
    return std::array<Ref, 2>{none(), none()};
  }
  CORVELIN_ASSIGN_OR_RETURN(AseDicts dicts, AseDicts::create());
  CORVELIN_RETURN_IF_ERROR(std::visit(
      Overloaded{[&](const Molecule& m) { return append_owned_ase_properties(m, flags, dicts); },
                 [&](const storage::SoaMoleculeView& v) {
                   return append_view_ase_properties(v, flags, dicts);
                 }},
      backing));
  return std::array<Ref, 2>{dicts.take_arrays(), dicts.take_info()};
}

PyResult<Ref> export_tuple(PyObject* self, const char* callable, const CallArgs& call) {
  CORVELIN_ASSIGN_OR_RETURN(const ExportFlags flags, parse_flags(callable, call));
  PyMoleculeObject& m = molecule_of(self);
  CORVELIN_ASSIGN_OR_RETURN(const auto guard, m.borrow.shared());
  const MoleculeBacking& b = m.backing;
  std::array<Ref, kTupleItems> items;
  CORVELIN_ASSIGN_OR_RETURN(items[0], backing_atomic_numbers(b));
  CORVELIN_ASSIGN_OR_RETURN(items[1], backing_positions(b));
  for (std::size_t k = 0; k < kTupleFields.size(); ++k) {
    CORVELIN_ASSIGN_OR_RETURN(items[2 + k], read_builtin(b, kTupleFields[k]));
  }
  CORVELIN_ASSIGN_OR_RETURN(auto dicts, custom_dicts(b, flags));
  items[9] = std::move(dicts[0]);
  items[10] = std::move(dicts[1]);
  CORVELIN_ASSIGN_OR_RETURN(Ref tuple, checked(PyTuple_New(kTupleItems)));
  for (std::size_t i = 0; i < kTupleItems; ++i) {
    // PyTuple_SET_ITEM takes over the item's reference.
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), items[i].release());
  }
  return tuple;
}

}  // namespace

bool is_reserved_ase_array_key(std::string_view key) {
  return key == "positions" || key == "numbers" ||
         std::any_of(kTupleFields.begin(), kTupleFields.end(),
                     [&](st::Builtin b) { return st::builtin_key(b) == key; });
}

PyResult<Ref> ase_builtin_tuple_fast(PyObject* self, const CallArgs& call) {
  return export_tuple(self, "PyMolecule._ase_builtin_tuple_fast", call);
}

PyResult<Ref> ase_payload(PyObject* self, const CallArgs& call) {
  return export_tuple(self, "PyMolecule._ase_payload", call);
}

}  // namespace corvelin::py
