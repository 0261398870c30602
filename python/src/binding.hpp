// What the classes of `wem._native` share below the Python C API: raising a text as a Python
// error, converting arguments with the binding layer's errors, releasing the interpreter lock
// around native work, the fork guard's check and the allocation slots of a final class.
//
// Every function here must be called with the interpreter lock held, unless it says otherwise.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "module.hpp"

namespace wem::python {

// A Python exception to raise once the interpreter lock is held again.
struct Failure {
  PyObject* type;  // a built-in exception class such as PyExc_ValueError (lives as long as Python)
  std::string text;
};

// Raise `text` as an exception of `type`; they return null for the caller to return. Texts may
// quote input verbatim, so they are decoded leniently rather than fail over a stray byte.
PyObject* raise(PyObject* type, std::string_view text);
PyObject* raise(const Failure& failure);
// A RuntimeError: the failure of an operation, not of its arguments.
PyObject* raise(std::string_view text);

// A failure inside a member that is not one of its class's own errors (memory exhaustion, a
// broken invariant in a library) still must not unwind into the interpreter: MemoryError for an
// exhausted allocation, otherwise a RuntimeError with the exception's text.
PyObject* internal_fault(const std::exception& fault);

// New references, or null with a Python exception set.
PyObject* new_text(std::string_view text);
PyObject* new_bytes(std::string_view bytes);
PyObject* new_none();

// The UTF-8 form of a str; stays valid while the object lives (the argument tuple keeps it alive
// for the whole call, also while the interpreter lock is released). Nullopt with the exception
// set when `text` cannot be encoded.
std::optional<std::string_view> utf8_of(PyObject* text);

// Conversions of a Python integer with the binding layer's errors: TypeError for a non-integer,
// OverflowError for one out of range; false with the exception set, and `out` then unspecified.
// `object` must not be null.
bool to_size(PyObject* object, std::size_t& out);
bool to_u64(PyObject* object, std::uint64_t& out);

// The same for an optional argument: `object` null means it was not given, and `out` keeps its
// value.
inline bool to_size_if_given(PyObject* object, std::size_t& out) {
  return object == nullptr || to_size(object, out);
}
inline bool to_u64_if_given(PyObject* object, std::uint64_t& out) {
  return object == nullptr || to_u64(object, out);
}
// An optional signed integer: null (not given) and None both leave `out` as it is.
bool to_optional_i64(PyObject* object, std::optional<std::int64_t>& out);

// The fork guard's check: false in process `owner`; elsewhere (a forked child) true, with a
// RuntimeError of `fork_text` set. Each class words its own text.
bool refuse_after_fork(pid_t owner, std::string_view fork_text);

// Releases the interpreter lock for its lifetime. No Python object may be touched meanwhile.
class Unlocked {
 public:
  Unlocked() : state_(PyEval_SaveThread()) {}
  ~Unlocked() { PyEval_RestoreThread(state_); }
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;

 private:
  PyThreadState* state_;
};

// Runs `work` (() -> tl::expected<T, E>, E a Failure or the text of a RuntimeError) with the
// interpreter lock released, then, with the lock held again, returns `convert(value)` (`convert()`
// for T void) or raises the failure.
template <class Work, class Convert>
PyObject* run_unlocked(Work&& work, Convert&& convert) {
  auto outcome = [&] {
    Unlocked unlocked;
    return work();
  }();
  if (!outcome) return raise(outcome.error());
  if constexpr (std::is_void_v<typename decltype(outcome)::value_type>) {
    return convert();
  } else {
    return convert(std::move(*outcome));
  }
}

// The same for work whose value is a text, returned as a str.
template <class Work>
PyObject* run_unlocked(Work&& work) {
  return run_unlocked(std::forward<Work>(work),
                      [](const std::string& text) { return new_text(text); });
}

// The Py_tp_alloc and Py_tp_free slots of `type` (or of the object's type), for the constructor
// and the drop of a class made by PyType_FromSpec; `free_instance` also drops the instance's
// reference to its heap type.
PyObject* alloc_instance(PyTypeObject* type);
void free_instance(PyObject* self);

// The exception barrier of a member: `guarded<member>` is a function of the member's type that
// calls it and raises what it throws through `internal_fault`, so that nothing unwinds into the
// interpreter. Members are written without a barrier of their own and guarded where the class's
// slots and tables name them.
template <auto member>
struct Guard;
template <class... Args, PyObject* (*member)(Args...)>
struct Guard<member> {
  static PyObject* call(Args... args) {
    try {
      return member(args...);
    } catch (const std::exception& fault) {
      return internal_fault(fault);
    }
  }
};
template <auto member>
inline constexpr auto guarded = &Guard<member>::call;

// A method that takes keywords, in the form PyMethodDef stores.
template <class F>
PyCFunction with_keywords(F function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}
inline constexpr int args_flags = METH_VARARGS | METH_KEYWORDS;

}  // namespace wem::python
