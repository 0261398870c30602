/*
 * Turns C++ values and failures into Python objects and exceptions, and Python arguments into C++
 * values. A null, false or empty optional result means that a Python exception is set, so callers
 * can return at once; refuse_after_fork is the reverse and sets one when it returns true. Callers
 * must hold the GIL, as the CPython API requires.
 */
#include "binding.hpp"

#include <unistd.h>

#include <new>

namespace wem::python {
namespace {

// An index (an int, or an object with __index__) as a machine integer by `as_integer`, which
// returns `failed` with an exception set when the value is out of range.
template <class Integer, class AsInteger>
bool to_integer(PyObject* object, Integer& out, AsInteger as_integer) {
  PyObject* index = PyNumber_Index(object);
  if (index == nullptr) return false;
  const auto value = as_integer(index);
  Py_DECREF(index);
  // -1 marks an error but may also be a real value, and for unsigned types it is the maximum, so
  // only a pending exception tells them apart.
  if (value == static_cast<decltype(value)>(-1) && PyErr_Occurred()) return false;
  out = static_cast<Integer>(value);
  return true;
}

}  // namespace

PyObject* raise(PyObject* type, std::string_view text) {
  // Invalid UTF-8 is replaced, so a bad byte cannot hide the intended exception behind a decoding
  // error.
  PyObject* message =
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (message != nullptr) {
    PyErr_SetObject(type, message);
    Py_DECREF(message);
  }
  return nullptr;
}

PyObject* raise(const Failure& failure) { return raise(failure.type, failure.text); }

PyObject* raise(std::string_view text) { return raise(PyExc_RuntimeError, text); }

PyObject* internal_fault(const std::exception& fault) {
  if (dynamic_cast<const std::bad_alloc*>(&fault) != nullptr) return PyErr_NoMemory();
  return raise(fault.what());
}

PyObject* new_text(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* new_bytes(std::string_view bytes) {
  return PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
}

PyObject* new_none() { Py_RETURN_NONE; }

std::optional<std::string_view> utf8_of(PyObject* text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (data == nullptr) return std::nullopt;
  // The view points into the str's own cached UTF-8 and is valid only while that object lives.
  return std::string_view(data, static_cast<std::size_t>(size));
}

bool to_size(PyObject* object, std::size_t& out) {
  return to_integer(object, out, PyLong_AsSize_t);
}

bool to_u64(PyObject* object, std::uint64_t& out) {
  return to_integer(object, out, PyLong_AsUnsignedLongLong);
}

bool to_optional_i64(PyObject* object, std::optional<std::int64_t>& out) {
  // An absent argument or None leaves out as the caller set it.
  if (object == nullptr || object == Py_None) return true;
  std::int64_t value = 0;
  if (!to_integer(object, value, PyLong_AsLongLong)) return false;
  out = value;
  return true;
}

bool refuse_after_fork(pid_t owner, std::string_view fork_text) {
  if (getpid() == owner) return false;
  raise(fork_text);
  return true;
}

PyObject* alloc_instance(PyTypeObject* type) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  return alloc(type, 0);
}

void free_instance(PyObject* self) {
  // Read before the memory is freed; the instance's reference to its heap type is dropped last.
  PyTypeObject* type = Py_TYPE(self);
  auto free_object = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_object(self);
  Py_DECREF(type);
}

}  // namespace wem::python
