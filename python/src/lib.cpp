// The module `wem._native`: its definition and initialiser, the only exported symbol.
#include "module.hpp"

namespace wem::python {
namespace {

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "_native",
    "",  // no docstring of its own
    -1,  // no per-module state
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Sets the attribute and appends the name to `__all__` (created empty on first use). The class
// must be a new or borrowed reference owned elsewhere; false with a Python exception set.
bool add_class(PyObject* module, const char* name, PyObject* class_object) {
  if (class_object == nullptr) return false;
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (all == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = PyList_New(0);
    if (all == nullptr) return false;
    if (PyModule_AddObjectRef(module, "__all__", all) < 0) {
      Py_DECREF(all);
      return false;
    }
  }
  PyObject* text = PyUnicode_FromString(name);
  const bool listed = text != nullptr && PyList_Append(all, text) == 0;
  Py_XDECREF(text);
  Py_DECREF(all);
  return listed && PyModule_AddObjectRef(module, name, class_object) == 0;
}

// Adds the classes in the order that `__all__` lists them.
bool add_classes(PyObject* module) {
  return add_class(module, "WemEngine", engine_type()) &&
         add_class(module, "WemSource", source_type());
}

}  // namespace
}  // namespace wem::python

PyMODINIT_FUNC PyInit__native() {
  PyObject* module = PyModule_Create(&wem::python::module_definition);
  if (module == nullptr) return nullptr;
  if (!wem::python::add_classes(module)) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
