// PyAtom: construction, members and repr.
#include "molecule/atom.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <new>
#include <string_view>

#include "binding/args.hpp"
#include "binding/boundary.hpp"
#include "binding/type.hpp"

namespace corvelin::py {
namespace {

struct PyAtomObject {
  PyObject ob_base;  // PyObject_HEAD
  Atom atom;         // immutable after construction: no borrow flag is needed
};

PyTypeObject g_atom_type;  // zero until py_atom_type() readies it

const Atom& atom_of(PyObject* self) { return reinterpret_cast<PyAtomObject*>(self)->atom; }

PyResult<Ref> make_atom(PyTypeObject* type, const Atom& atom) {
  return new_instance<PyAtomObject>(type,
                                    [&](PyAtomObject* object) { new (&object->atom) Atom(atom); });
}

PyResult<Ref> construct(PyTypeObject* type, const CallArgs& call) {
  static constexpr std::array<Param, 4> kParams = {required("x"), required("y"), required("z"),
                                                   required("atomic_number")};
  CORVELIN_ASSIGN_OR_RETURN(const auto args, bind_args("PyAtom", kParams, call));
  CORVELIN_ASSIGN_OR_RETURN(const double x, arg_f64(args[0], "x"));
  CORVELIN_ASSIGN_OR_RETURN(const double y, arg_f64(args[1], "y"));
  CORVELIN_ASSIGN_OR_RETURN(const double z, arg_f64(args[2], "z"));
  CORVELIN_ASSIGN_OR_RETURN(const std::int64_t number, arg_i64(args[3], "atomic_number"));
  if (number < 0 || number > 255) {
    return std::unexpected(
        PyErrValue::overflow_error("argument 'atomic_number': " + std::to_string(number) +
                                   " is out of range for an unsigned 8-bit integer (0 to 255)"));
  }
  return make_atom(type, Atom{narrow_to_f32(x), narrow_to_f32(y), narrow_to_f32(z),
                              static_cast<std::uint8_t>(number)});
}

PyResult<Ref> position(PyObject* self) {
  const Atom& a = atom_of(self);
  return checked(Py_BuildValue("(ddd)", static_cast<double>(a.x), static_cast<double>(a.y),
                               static_cast<double>(a.z)));
}

PyResult<Ref> atomic_number(PyObject* self) {
  return checked(PyLong_FromLong(atom_of(self).atomic_number));
}

// Single precision throughout, each operation rounded: dx*dx, then dy*dy + that, then
// dz*dz + that, then the square root.
float distance(const Atom& a, const Atom& b) {
  const float dx = a.x - b.x;
  const float p = dx * dx;
  const float dy = a.y - b.y;
  const float q = dy * dy;
  const float s = q + p;
  const float dz = a.z - b.z;
  const float r = dz * dz;
  const float t = r + s;
  return std::sqrt(t);
}

PyResult<Ref> distance_to(PyObject* self, const CallArgs& call) {
  static constexpr std::array<Param, 1> kParams = {required("other")};
  CORVELIN_ASSIGN_OR_RETURN(const auto args, bind_args("PyAtom.distance_to", kParams, call));
  if (Py_TYPE(args[0]) != &g_atom_type) {
    return std::unexpected(wrong_type(args[0], "other", "PyAtom"));
  }
  const float d = distance(atom_of(self), atom_of(args[0]));
  return checked(PyFloat_FromDouble(static_cast<double>(d)));
}

PyResult<Ref> repr(PyObject* self) {
  const Atom& a = atom_of(self);
  const std::string text = "Atom(x=" + format_f32(a.x) + ", y=" + format_f32(a.y) +
                           ", z=" + format_f32(a.z) +
                           ", atomic_number=" + std::to_string(a.atomic_number) + ")";
  return checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

PyMethodDef g_methods[] = {
    {"position", as_cfunction(noargs_method<position>), METH_NOARGS,
     "position($self)\n--\n\nGet the position as a tuple (x, y, z)"},
    {"distance_to", as_cfunction(fastcall_method<distance_to>), METH_FASTCALL | METH_KEYWORDS,
     "distance_to($self, other)\n--\n\nCalculate distance to another atom"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_getset[] = {
    {"atomic_number", getter_slot<atomic_number>, nullptr, "Get the atomic number", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

std::string format_f32(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest round-trip digits come in scientific form ("-1.25e-07"); they are then
  // written out positionally.
  std::array<char, 32> buffer;
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                    std::chars_format::scientific);
  const std::string_view text(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
  const std::size_t e = text.find('e');
  std::string out;
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c == '-') {
      out += '-';
    } else if (c != '.') {
      digits += c;
    }
  }
  int exponent = 0;
  const std::string_view exp_text = text.substr(e + 1);
  std::from_chars(exp_text.data() + (exp_text[0] == '+' ? 1 : 0), exp_text.data() + exp_text.size(),
                  exponent);
  // Digits before the decimal point.
  const int before = exponent + 1;
  const int n = static_cast<int>(digits.size());
  if (before <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-before), '0');
    out += digits;
  } else if (before >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(before - n), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(before));
    out += '.';
    out.append(digits, static_cast<std::size_t>(before), std::string::npos);
  }
  return out;
}

float narrow_to_f32(double value) {
  // Halfway between the largest float and 2^128: from there on, rounding gives infinity.
  constexpr double kOverflow = 0x1.ffffffp127;
  if (std::isfinite(value) && std::fabs(value) >= kOverflow) {
    return value > 0 ? std::numeric_limits<float>::infinity()
                     : -std::numeric_limits<float>::infinity();
  }
  return static_cast<float>(value);
}

PyResult<PyTypeObject*> py_atom_type() {
  ClassDef def;
  def.name = "PyAtom";
  def.doc = "PyAtom(x, y, z, atomic_number)\n--\n\nPython wrapper for Atom";
  def.basicsize = sizeof(PyAtomObject);
  def.dealloc = dealloc_instance<PyAtomObject>;
  def.new_slot = new_slot<construct>;
  def.vectorcall = vectorcall_slot<construct>;
  def.repr = unary_slot<repr>;
  def.methods = g_methods;
  def.getset = g_getset;
  return ready_class(g_atom_type, def);
}

PyResult<Ref> new_py_atom(const Atom& atom) {
  CORVELIN_ASSIGN_OR_RETURN(PyTypeObject * type, py_atom_type());
  return make_atom(type, atom);
}

}  // namespace corvelin::py
