// PyAtomDatabase appends: add_molecule and add_molecules. Owned molecules are encoded by the
// engine; view-backed ones are stored as their record bytes, unchanged, under a schema taken
// from the view. The interpreter lock stays held throughout.
#include <array>
#include <utility>
#include <vector>

#include "database.hpp"
#include "molecule/backing_access.hpp"
#include "record_views.hpp"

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

storage::BorrowedRecord record_of(const SoaMoleculeView& view) {
  // The atom count was read from the record as a u32.
  return {view.bytes(), static_cast<std::uint32_t>(view.n_atoms())};
}

// Stores the records of `views` unchanged, in order: under the first view's schema when every
// view has its layout, otherwise with each record's schema derived by the engine.
PyResult<void> add_views(storage::AtomDatabase& db,
                         const std::vector<const SoaMoleculeView*>& views) {
  bool same = true;
  for (std::size_t i = 1; i < views.size() && same; ++i) {
    CORVELIN_ASSIGN_OR_RETURN(same, views[i]->same_schema_as(*views.front()));
  }
  if (same) {
    CORVELIN_ASSIGN_OR_RETURN(const storage::DatabaseSchema schema,
                              views.front()->database_schema());
    std::vector<storage::BorrowedRecord> records;
    records.reserve(views.size());
    for (const SoaMoleculeView* view : views) records.push_back(record_of(*view));
    return from_engine(db.add_raw_soa_records_with_schema(records, schema));
  }
  std::vector<storage::RecordWithPositionsType> records;
  records.reserve(views.size());
  for (const SoaMoleculeView* view : views) {
    const storage::BorrowedRecord r = record_of(*view);
    records.push_back({r.bytes, r.num_atoms, view->positions_type()});
  }
  return from_engine(db.add_raw_soa_records_with_positions_type(records));
}

}  // namespace

PyResult<Ref> db_add_molecule(PyObject* self, const CallArgs& call) {
  static constexpr std::array<Param, 1> kParams = {required("molecule")};
  CORVELIN_ASSIGN_OR_RETURN(const auto args, bind_args("add_molecule", kParams, call));
  CORVELIN_RETURN_IF_ERROR(check_molecule(args[0], "molecule"));
  PyAtomDatabaseObject& object = database_object(self);
  CORVELIN_ASSIGN_OR_RETURN(const auto guard, object.borrow.exclusive());
  CORVELIN_ASSIGN_OR_RETURN(const SharedBacking backing, share_backing(args[0]));
  if (const SoaMoleculeView* view = backing.view()) {
    CORVELIN_ASSIGN_OR_RETURN(const storage::DatabaseSchema schema, view->database_schema());
    const storage::BorrowedRecord record = record_of(*view);
    CORVELIN_RETURN_IF_ERROR(from_engine(object.db.add_raw_soa_records_with_schema(
        std::span<const storage::BorrowedRecord>(&record, 1), schema)));
  } else {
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
  std::vector<const SoaMoleculeView*> views;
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
  // View-backed molecules first, then owned ones: when the views fail, nothing is appended.
  if (!views.empty()) CORVELIN_RETURN_IF_ERROR(add_views(object.db, views));
  if (!owned.empty()) CORVELIN_RETURN_IF_ERROR(from_engine(object.db.add_molecules(owned)));
  return none();
}

}  // namespace corvelin::py
