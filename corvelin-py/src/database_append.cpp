// PyAtomDatabase appends: add_molecule and add_molecules. Owned molecules are encoded by the
// engine; view-backed ones are stored as their record bytes, unchanged, under a schema taken
// from the view. A list is appended as one: view-backed molecules first, then owned ones, or
// nothing when any fails. The interpreter lock stays held throughout.
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "corvelin/storage/record_view.hpp"
#include "database.hpp"
#include "molecule/backing_access.hpp"
#include "molecule/properties.hpp"

namespace corvelin::py {
namespace {

PyResult<void> from_engine(Status status) {
  if (!status) return std::unexpected(PyErrValue::from_engine(status.error()));
  return {};
}

PyResult<void> check_molecule(PyObject* object, const char* name) {
  if (!is_py_molecule(object)) return std::unexpected(wrong_type(object, name, "PyMolecule"));
  return {};
}

storage::BorrowedRecord record_of(const storage::SoaMoleculeView& view) {
  // The atom count was read from the record as a u32.
  return {view.bytes(), static_cast<std::uint32_t>(view.n_atoms())};
}

// The schema every view's record is stored under: the first view's when every view has its
// layout, else nothing (the engine derives each record's schema from its bytes).
PyResult<std::optional<storage::DatabaseSchema>> shared_view_schema(
    const std::vector<const storage::SoaMoleculeView*>& views) {
  if (views.empty()) return std::nullopt;
  bool same = true;
  for (std::size_t i = 1; i < views.size() && same; ++i) {
    CORVELIN_ASSIGN_OR_RETURN(same, views[i]->same_schema_as(*views.front()));
  }
  if (!same) return std::nullopt;
  return views.front()->database_schema();
}

// Refuses an owned molecule whose atom-scope values set_property would refuse (a pickle
// payload can carry one), with set_property's message.
PyResult<void> check_atom_properties(const Molecule& molecule) {
  for (const auto& [key, value] : molecule.atom_properties) {
    CORVELIN_RETURN_IF_ERROR(check_atom_property(key, value, molecule.n_atoms()));
  }
  return {};
}

}  // namespace

PyResult<Ref> db_add_molecule(PyObject* self, const CallArgs& call) {
  static constexpr std::array<Param, 1> kParams = {required("molecule")};
  CORVELIN_ASSIGN_OR_RETURN(const auto args, bind_args("add_molecule", kParams, call));
  CORVELIN_RETURN_IF_ERROR(check_molecule(args[0], "molecule"));
  PyAtomDatabaseObject& object = database_object(self);
  CORVELIN_ASSIGN_OR_RETURN(const auto guard, object.borrow.exclusive());
  CORVELIN_ASSIGN_OR_RETURN(const SharedBacking backing, share_backing(args[0]));
  if (const storage::SoaMoleculeView* view = backing.view()) {
    CORVELIN_ASSIGN_OR_RETURN(const storage::DatabaseSchema schema, view->database_schema());
    const storage::BorrowedRecord record = record_of(*view);
    CORVELIN_RETURN_IF_ERROR(from_engine(object.db.add_raw_soa_records_with_schema(
        std::span<const storage::BorrowedRecord>(&record, 1), schema)));
  } else {
    CORVELIN_RETURN_IF_ERROR(check_atom_properties(*backing.owned()));
    CORVELIN_RETURN_IF_ERROR(from_engine(object.db.add_molecule(*backing.owned())));
  }
  return none();
}

PyResult<Ref> db_add_molecules(PyObject* self, const CallArgs& call) {
  static constexpr std::array<Param, 1> kParams = {required("molecules")};
  CORVELIN_ASSIGN_OR_RETURN(const auto args, bind_args("add_molecules", kParams, call));
  // The tuple keeps every molecule alive for the call.
  CORVELIN_ASSIGN_OR_RETURN(const Ref items, arg_sequence(args[0], "molecules"));
  const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    CORVELIN_RETURN_IF_ERROR(check_molecule(PyTuple_GET_ITEM(items.get(), i), "molecules"));
  }
  PyAtomDatabaseObject& object = database_object(self);
  CORVELIN_ASSIGN_OR_RETURN(const auto guard, object.borrow.exclusive());

  std::vector<SharedBacking> backings;
  backings.reserve(static_cast<std::size_t>(n));
  std::vector<const storage::SoaMoleculeView*> views;
  std::vector<const Molecule*> owned;
  for (Py_ssize_t i = 0; i < n; ++i) {
    CORVELIN_ASSIGN_OR_RETURN(SharedBacking backing,
                              share_backing(PyTuple_GET_ITEM(items.get(), i)));
    if (backing.view() != nullptr) {
      views.push_back(backing.view());
    } else {
      owned.push_back(backing.owned());
    }
    backings.push_back(std::move(backing));
  }
  CORVELIN_ASSIGN_OR_RETURN(const std::optional<storage::DatabaseSchema> schema,
                            shared_view_schema(views));
  for (const Molecule* m : owned) CORVELIN_RETURN_IF_ERROR(check_atom_properties(*m));
  std::vector<storage::RecordWithPositionsType> records;
  records.reserve(views.size());
  for (const storage::SoaMoleculeView* view : views) {
    const storage::BorrowedRecord r = record_of(*view);
    records.push_back({r.bytes, r.num_atoms, view->positions_type()});
  }
  // View-backed molecules are stored first, then owned ones, in one append: when any of them
  // fails, nothing is appended.
  CORVELIN_RETURN_IF_ERROR(
      from_engine(object.db.add_records_and_molecules(records, schema, owned)));
  return none();
}

}  // namespace corvelin::py
