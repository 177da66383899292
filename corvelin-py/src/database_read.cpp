// PyAtomDatabase reads: get_molecule, get_molecules and indexing, by the mapped road (records
// served from the shared map, decompressed into a view's own buffer when compressed) or the
// file road (records read and decompressed by the engine, parsed afterwards).
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binding/gil.hpp"
#include "corvelin/storage/record_read.hpp"
#include "corvelin/storage/record_view.hpp"
#include "database.hpp"
#include "molecule/molecule.hpp"

namespace corvelin::py {
namespace {

// Runs `work` without the interpreter lock and returns its result.
// REQUIRES: `work` touches no Python object and no C API.
template <class F>
auto without_gil(F&& work) {
  ReleaseGil released;
  return work();
}

PyResult<storage::SoaContext> soa_context(const storage::AtomDatabase& db) {
  Result<storage::SoaContext> context = storage::SoaContext::from_database(db);
  if (!context) return std::unexpected(PyErrValue::from_engine(context.error()));
  return *context;
}

// The views of `indices` (not empty), in request order, into `views` (one per index), by the
// road of this handle: on the mapped road each is built on the pool from the map (an
// uncompressed record shared in place, the view keeping the map alive; a compressed one
// decompressed into the view's own buffer), on the file road from the records read and
// decompressed by the engine, parsed afterwards with the interpreter lock held. The lock is
// released once, around all reads. Of several failing records the first in request order is
// reported.
PyResult<void> molecule_views(const storage::AtomDatabase& db,
                              std::span<const std::uint64_t> indices,
                              const storage::SoaContext& context,
                              std::span<std::optional<storage::SoaMoleculeView>> views) {
  auto build = [&](std::size_t i, storage::FetchedRecord& record) -> Status {
    CORVELIN_ASSIGN_OR_RETURN(
        views[i], storage::SoaMoleculeView::from_storage(record.keep(), context.positions_stride,
                                                         context.positions_type));
    return {};
  };
  std::optional<storage::RecordBatch> batch;
  const Status loaded = without_gil([&]() -> Status {
    CORVELIN_ASSIGN_OR_RETURN(batch, storage::RecordBatch::read(db, indices));
    if (batch->road() == storage::ReadRoad::kFile) return {};
    return batch->for_each(indices.size(), /*parallel=*/true, build);
  });
  if (!loaded) return std::unexpected(PyErrValue::from_engine(loaded.error()));
  if (batch->road() == storage::ReadRoad::kFile) {
    const Status parsed = batch->for_each(indices.size(), /*parallel=*/false, build);
    if (!parsed) {
      // This road reports a parse failure wrapped twice, "Invalid data: ValueError: Invalid
      // data: {message}", the text callers match.
      const PyErrValue e(parsed.error());
      return value_error("Invalid data: " + std::string(exception_name(e.kind)) + ": " + e.message);
    }
  }
  return {};
}

}  // namespace

PyResult<Ref> get_molecule_at(PyObject* self, std::uint64_t index) {
  PyAtomDatabaseObject& object = database_object(self);
  CORVELIN_ASSIGN_OR_RETURN(const auto guard, object.borrow.shared());
  const storage::AtomDatabase& db = object.db;
  const std::uint64_t n = db.len();
  if (index >= n) {
    return std::unexpected(PyErrValue::index_error("Index " + std::to_string(index) +
                                                   " out of bounds for database of length " +
                                                   std::to_string(n)));
  }
  CORVELIN_ASSIGN_OR_RETURN(const storage::SoaContext context, soa_context(db));
  // The record is read (from the map or the file) and parsed without the interpreter lock.
  Result<storage::SoaMoleculeView> view = without_gil([&]() -> Result<storage::SoaMoleculeView> {
    CORVELIN_ASSIGN_OR_RETURN(storage::SoaBytes bytes, storage::read_record(db, index));
    return storage::SoaMoleculeView::from_storage(std::move(bytes), context.positions_stride,
                                                  context.positions_type);
  });
  if (!view) return std::unexpected(PyErrValue::from_engine(view.error()));
  return new_view_molecule(std::move(*view));
}

PyResult<Ref> db_get_molecule(PyObject* self, const CallArgs& call) {
  static constexpr std::array<Param, 1> kParams = {required("index")};
  CORVELIN_ASSIGN_OR_RETURN(const auto args, bind_args("get_molecule", kParams, call));
  CORVELIN_ASSIGN_OR_RETURN(const std::uint64_t index, arg_index(args[0], "index"));
  return get_molecule_at(self, index);
}

PyResult<Ref> db_get_molecules(PyObject* self, const CallArgs& call) {
  static constexpr std::array<Param, 1> kParams = {required("indices")};
  CORVELIN_ASSIGN_OR_RETURN(const auto args, bind_args("get_molecules", kParams, call));
  CORVELIN_ASSIGN_OR_RETURN(const std::vector<std::uint64_t> indices,
                            arg_index_list(args[0], "indices"));
  PyAtomDatabaseObject& object = database_object(self);
  CORVELIN_ASSIGN_OR_RETURN(const auto guard, object.borrow.shared());
  if (indices.empty()) return checked(PyList_New(0));
  CORVELIN_ASSIGN_OR_RETURN(const storage::SoaContext context, soa_context(object.db));
  std::vector<std::optional<storage::SoaMoleculeView>> views(indices.size());
  CORVELIN_RETURN_IF_ERROR(molecule_views(object.db, indices, context, views));
  CORVELIN_ASSIGN_OR_RETURN(Ref list, checked(PyList_New(static_cast<Py_ssize_t>(views.size()))));
  for (std::size_t i = 0; i < views.size(); ++i) {
    CORVELIN_ASSIGN_OR_RETURN(Ref molecule, new_view_molecule(std::move(*views[i])));
    // PyList_SET_ITEM steals the reference.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), molecule.release());
  }
  return list;
}

}  // namespace corvelin::py
