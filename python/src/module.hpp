// What the translation units of `wem._native` share: the Python C API (stable ABI only, see
// python/CMakeLists.txt) and the lazily created class objects.
//
// Every function here must be called with the interpreter lock held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace wem::python {

// The class `WemEngine` (engine.cpp): a borrowed reference, created on the first call and reused
// afterwards; null with a Python exception set when creating it fails.
PyObject* engine_type();

// The class `WemSource` (source.cpp): a borrowed reference, created on the first call and reused
// afterwards; null with a Python exception set when creating it fails.
PyObject* source_type();

}  // namespace wem::python
