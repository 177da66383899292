// PyMolecule pickling and the reconstruction function.
#include "molecule/pickle.hpp"

#include <array>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "binding/args.hpp"
#include "binding/boundary.hpp"
#include "corvelin/pickle.hpp"
#include "molecule/molecule.hpp"

namespace corvelin::py {
namespace {

// The payload of `molecule` as a new bytes object, written straight into the object's storage.
// Runs no Python code (a bytes object is not tracked by the garbage collector, so making one
// cannot start a collection), so it may run while the molecule is borrowed.
PyResult<Ref> payload_bytes(const Molecule& molecule) {
  const std::size_t len = pickle_payload_len(molecule);
  CORVELIN_ASSIGN_OR_RETURN(
      Ref bytes, checked(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(len))));
  write_pickle_payload(
      molecule, std::span(reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(bytes.get())), len));
  return bytes;
}

// The payload of a PyMolecule under a shared borrow: an owned molecule is encoded in place, a
// view is decoded into a new molecule first; the object keeps its backing either way.
PyResult<Ref> molecule_payload(PyObject* self) {
  PyMoleculeObject& m = molecule_of(self);
  CORVELIN_ASSIGN_OR_RETURN(const auto guard, m.borrow.shared());
  if (const auto* owned = std::get_if<Molecule>(&m.backing)) return payload_bytes(*owned);
  CORVELIN_ASSIGN_OR_RETURN(const Molecule copy, clone_as_owned(m.backing));
  return payload_bytes(copy);
}

PyResult<Ref> molecule_from_pickle_bytes(PyObject* /*module*/, const CallArgs& call) {
  static constexpr std::array<Param, 1> kParams = {required("payload")};
  CORVELIN_ASSIGN_OR_RETURN(const auto args,
                            bind_args("_molecule_from_pickle_bytes", kParams, call));
  PyObject* payload = args[0];
  if (!PyBytes_Check(payload)) return std::unexpected(wrong_type(payload, "payload", "bytes"));
  const ByteSpan bytes(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(payload)),
                       static_cast<std::size_t>(PyBytes_GET_SIZE(payload)));
  auto molecule = decode_pickle_payload(bytes);
  if (!molecule)
    return value_error("Failed to deserialize molecule: " + molecule.error().message());
  // Taken as decoded: readers, the ASE export and the database refuse what breaks the value
  // model's invariants.
  return new_owned_molecule(std::move(*molecule));
}

PyMethodDef g_from_pickle_bytes_def = {
    "_molecule_from_pickle_bytes", as_cfunction(fastcall_method<molecule_from_pickle_bytes>),
    METH_FASTCALL | METH_KEYWORDS, "_molecule_from_pickle_bytes(payload)\n--\n\n"};

}  // namespace

PyResult<Ref> molecule_reduce(PyObject* self) {
  // The borrow ends with the payload: the import below may run Python code.
  CORVELIN_ASSIGN_OR_RETURN(Ref payload, molecule_payload(self));
  CORVELIN_ASSIGN_OR_RETURN(const Ref module,
                            checked(PyImport_ImportModule("corvelin._corvelin_rs")));
  CORVELIN_ASSIGN_OR_RETURN(
      Ref function, checked(PyObject_GetAttrString(module.get(), "_molecule_from_pickle_bytes")));
  // PyTuple_Pack adds its own references.
  CORVELIN_ASSIGN_OR_RETURN(const Ref args, checked(PyTuple_Pack(1, payload.get())));
  return checked(PyTuple_Pack(2, function.get(), args.get()));
}

PyMethodDef* molecule_from_pickle_bytes_def() { return &g_from_pickle_bytes_def; }

}  // namespace corvelin::py
