// PyAtomDatabase reads: get_molecule, get_molecules and indexing, by the mapped road (records
// served from the shared map, decompressed into a view's own buffer when compressed) or the
// file road (records read and decompressed by the engine, parsed afterwards).
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binding/gil.hpp"
#include "corvelin/pool.hpp"
#include "database.hpp"
#include "molecule/molecule.hpp"
#include "record_views.hpp"

namespace corvelin::py {
namespace {

// Runs `work` without the interpreter lock and returns its result.
// REQUIRES: `work` touches no Python object and no C API.
template <class F>
auto without_gil(F&& work) {
  ReleaseGil released;
  return work();
}

std::string numbered(const char* message, std::uint64_t index) {
  return message + std::to_string(index);
}

// One record from the records map as a view: an uncompressed record is shared in place (the
// view keeps the map alive), a compressed one is decompressed into the view's own buffer.
Result<SoaMoleculeView> load_mmap_view(const storage::AtomDatabase& db, std::uint64_t index,
                                       CompressionType compression, const SoaContext& context) {
  if (compression.is_compressed()) {
    const std::optional<ByteSpan> stored = db.get_compressed_slice(index);
    if (!stored) return invalid_data(numbered("Missing compressed bytes for molecule ", index));
    const std::optional<std::uint32_t> size = db.uncompressed_size(index);
    if (!size) return invalid_data(numbered("Missing uncompressed size for molecule ", index));
    CORVELIN_ASSIGN_OR_RETURN(Bytes record, decompress(*stored, compression, *size));
    return SoaMoleculeView::from_storage(SoaBytes(std::move(record)), context.positions_stride,
                                         context.positions_type);
  }
  std::optional<storage::SharedMmapBytes> shared = db.get_shared_mmap_bytes(index);
  if (!shared) return invalid_data(numbered("Missing mmap bytes for molecule ", index));
  return SoaMoleculeView::from_storage(SoaBytes(std::move(*shared)), context.positions_stride,
                                       context.positions_type);
}

// The mapped road serves every read when the map holds the first record (committed before
// the open); otherwise records come from the file.
bool mapped_road(const storage::AtomDatabase& db) { return db.get_compressed_slice(0).has_value(); }

PyResult<SoaContext> soa_context(const storage::AtomDatabase& db) {
  Result<SoaContext> context = SoaContext::from_database(db);
  if (!context) return std::unexpected(PyErrValue::from_engine(context.error()));
  return *context;
}

// The views of `indices` (not empty), in request order, by the road of this handle. The
// interpreter lock is released once, around all reads.
PyResult<std::vector<SoaMoleculeView>> molecule_views(const storage::AtomDatabase& db,
                                                      std::span<const std::uint64_t> indices,
                                                      const SoaContext& context) {
  std::vector<SoaMoleculeView> views;
  views.reserve(indices.size());
  if (mapped_road(db)) {
    const CompressionType compression = db.compression();
    auto loaded = without_gil([&] {
      return pool::parallel_map(indices.size(), [&](std::size_t i) {
        return load_mmap_view(db, indices[i], compression, context);
      });
    });
    for (Result<SoaMoleculeView>& view : loaded) {
      if (!view) return std::unexpected(PyErrValue::from_engine(view.error()));
      views.push_back(std::move(*view));
    }
    return views;
  }
  Result<std::vector<Bytes>> raw = without_gil([&] { return db.get_raw_bytes(indices); });
  if (!raw) return std::unexpected(PyErrValue::from_engine(raw.error()));
  for (Bytes& record : *raw) {
    Result<SoaMoleculeView> view = SoaMoleculeView::from_bytes(std::move(record), context);
    if (!view) {
      // This road reports a parse failure wrapped twice, "Invalid data: ValueError: Invalid
      // data: {message}", the text callers match.
      const PyErrValue e(view.error());
      return value_error("Invalid data: " + std::string(exception_name(e.kind)) + ": " + e.message);
    }
    views.push_back(std::move(*view));
  }
  return views;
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
  const CompressionType compression = db.compression();
  CORVELIN_ASSIGN_OR_RETURN(const SoaContext context, soa_context(db));
  if (mapped_road(db)) {
    Result<SoaMoleculeView> view =
        without_gil([&] { return load_mmap_view(db, index, compression, context); });
    if (!view) return std::unexpected(PyErrValue::from_engine(view.error()));
    return new_view_molecule(std::move(*view));
  }
  Result<std::vector<Bytes>> raw =
      without_gil([&] { return db.get_raw_bytes(std::span<const std::uint64_t>(&index, 1)); });
  if (!raw) return std::unexpected(PyErrValue::from_engine(raw.error()));
  if (raw->empty()) return value_error(numbered("Missing raw bytes for molecule ", index));
  CORVELIN_ASSIGN_OR_RETURN(SoaMoleculeView view,
                            SoaMoleculeView::from_bytes(std::move(raw->front()), context));
  return new_view_molecule(std::move(view));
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
  CORVELIN_ASSIGN_OR_RETURN(const SoaContext context, soa_context(object.db));
  CORVELIN_ASSIGN_OR_RETURN(std::vector<SoaMoleculeView> views,
                            molecule_views(object.db, indices, context));
  CORVELIN_ASSIGN_OR_RETURN(Ref list, checked(PyList_New(static_cast<Py_ssize_t>(views.size()))));
  for (std::size_t i = 0; i < views.size(); ++i) {
    CORVELIN_ASSIGN_OR_RETURN(Ref molecule, new_view_molecule(std::move(views[i])));
    // PyList_SET_ITEM steals the reference.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), molecule.release());
  }
  return list;
}

}  // namespace corvelin::py
