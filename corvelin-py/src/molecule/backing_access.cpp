// Access to PyMolecule objects for the database class.
#include "molecule/backing_access.hpp"

#include <new>
#include <type_traits>
#include <utility>

#include "binding/type.hpp"
#include "molecule/molecule.hpp"

namespace corvelin::py {
namespace {

template <class T, class Variant>
struct HasAlternative;
template <class T, class... Ts>
struct HasAlternative<T, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {
};

// Whether a PyMolecule can hold a view (Backing is MoleculeBacking; a template parameter so
// that only the branch that applies is compiled). Until it can, a stored molecule is handed
// out decoded into an owned molecule.
template <class Backing>
constexpr bool kViewState = HasAlternative<SoaMoleculeView, Backing>::value;

template <class Backing>
PyResult<Ref> make_view_backed(SoaMoleculeView view) {
  if constexpr (kViewState<Backing>) {
    CORVELIN_ASSIGN_OR_RETURN(PyTypeObject * type, py_molecule_type());
    return new_instance<PyMoleculeObject>(type, [&](PyMoleculeObject* object) {
      new (&object->backing) Backing(std::in_place_type<SoaMoleculeView>, std::move(view));
      new (&object->borrow) Borrow();
    });
  } else {
    CORVELIN_ASSIGN_OR_RETURN(Molecule molecule, view.materialize());
    return new_owned_molecule(std::move(molecule));
  }
}

template <class Backing>
const SoaMoleculeView* view_of(const Backing& backing) {
  if constexpr (kViewState<Backing>) {
    return std::get_if<SoaMoleculeView>(&backing);
  } else {
    return nullptr;
  }
}

}  // namespace

PyResult<bool> is_py_molecule(PyObject* object) {
  CORVELIN_RETURN_IF_ERROR(py_molecule_type());  // readies the class on first use
  return as_py_molecule(object) != nullptr;
}

PyResult<Ref> new_view_backed_molecule(SoaMoleculeView view) {
  return make_view_backed<MoleculeBacking>(std::move(view));
}

PyResult<SharedBacking> share_backing(PyObject* molecule) {
  PyMoleculeObject& object = molecule_of(molecule);
  CORVELIN_ASSIGN_OR_RETURN(Borrow::Guard guard, object.borrow.shared());
  return SharedBacking(std::move(guard), std::get_if<Molecule>(&object.backing),
                       view_of(object.backing));
}

}  // namespace corvelin::py
