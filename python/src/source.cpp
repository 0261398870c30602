// The class `WemSource`: one snapshot producer session of a training process, its capture and
// read methods, and its optional standalone HTTP server.
//
// Locking: native work runs with the interpreter lock released (`Unlocked`), so other Python
// threads of the training process keep running during captures, reads and server shutdown; while
// it is released no Python object is touched. Each source has two plain mutexes: `serving_mutex`
// guards `serving`, `closed_mutex` guards `closed`; when both are needed the serving mutex is
// taken first, and the closed mutex is never held while the serving mutex is being taken. A
// capture holds the closed mutex for the producer's commit, so `close` waits for a running
// capture and no capture starts on a closed source; reads hold it only to check and take a
// producer reference.
//
// Fork guard: a source belongs to the process that constructed it. In a forked child the
// server's thread does not exist and the producer's mutex may have been copied while held, so
// every member refuses to work there, and the drop forgets the server instead of stopping it.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "binding.hpp"
#include "wem/core/ids.hpp"
#include "wem/core/json_record.hpp"
#include "wem/core/limits.hpp"
#include "wem/core/metadata.hpp"
#include "wem/core/snapshots.hpp"
#include "wem/producer/producer.hpp"
#include "wem/producer/serving.hpp"
#include "wem/runtime/socket_address.hpp"

namespace wem::python::source {

inline constexpr std::size_t default_capacity = 1024;
inline constexpr std::size_t default_max_buffer_bytes = 67108864;  // 64 MiB
inline constexpr std::size_t max_identity_bytes = 1048576;         // 1 MiB
inline constexpr std::string_view session_id_prefix = "session";
inline constexpr const char* default_listen = "127.0.0.1:0";

inline constexpr std::string_view fork_text =
    "construct Source inside each worker process; do not reuse it after fork";
inline constexpr std::string_view closed_text = "source is closed";
inline constexpr std::string_view not_serving_text = "source is not serving standalone HTTP";
inline constexpr std::string_view stopped_text = "snapshot HTTP server stopped unexpectedly";
inline constexpr std::string_view other_address_text =
    "source is already serving a different listen address; call stop_serving first";
inline constexpr std::string_view identity_too_large_text = "snapshot identity exceeds 1 MiB";
inline constexpr std::string_view shutdown_failed_prefix = "Wem source shutdown failed: ";
// The texts that state the limits and defaults above: the refusal and the class's docstring.
static_assert(max_identity_bytes == 1024 * 1024 && default_capacity == 1024 &&
              default_max_buffer_bytes == 67108864 && producer::default_history_limit == 64);

// The identity a training process gives its source: the descriptor less the members the
// constructor adds (protocol version, session id, process id). Types only: the producer checks
// the values.
struct Identity : SnapshotDescriptor {};

}  // namespace wem::python::source

template <>
struct wem::json::RecordInfo<wem::python::source::Identity> : RecordDefaults {
  static constexpr std::string_view name = "Identity";
  static constexpr bool deny_unknown = true;
  // The descriptor's fields, in its order, less those at 0, 1 and 9.
  static constexpr auto fields = [] {
    constexpr auto& d = RecordInfo<SnapshotDescriptor>::fields;
    static_assert(std::get<0>(d).name == "protocol_version" &&
                  std::get<1>(d).name == "source_session_id" && std::get<9>(d).name == "pid" &&
                  std::tuple_size_v<std::decay_t<decltype(d)>> == 12);
    return std::tuple{std::get<2>(d), std::get<3>(d),  std::get<4>(d),
                      std::get<5>(d), std::get<6>(d),  std::get<7>(d),
                      std::get<8>(d), std::get<10>(d), std::get<11>(d)};
  }();
};

namespace wem::python::source {
namespace {

using producer::ProducerError;
using producer::Serving;
using producer::SnapshotProducer;

// What native work ends with: its value, or the exception to raise, a ValueError for input or a
// RuntimeError for a state of the source.
template <class T>
using Outcome = tl::expected<T, Failure>;

tl::unexpected<Failure> input_error(std::string text) {
  return tl::make_unexpected(Failure{PyExc_ValueError, std::move(text)});
}
tl::unexpected<Failure> operation_error(std::string text) {
  return tl::make_unexpected(Failure{PyExc_RuntimeError, std::move(text)});
}
tl::unexpected<Failure> operation_error(std::string_view text) {
  return operation_error(std::string(text));
}
// Input errors are the caller's fault (ValueError); sealing, exhaustion and an empty buffer are
// states of the source (RuntimeError).
tl::unexpected<Failure> capture_error(const ProducerError& error) {
  if (error.is<ProducerError::Input>()) return input_error(error.to_string());
  return operation_error(error.to_string());
}

// The native state of one source; see the file comment for its locking.
struct Native {
  std::string source_session_id;
  std::shared_ptr<SnapshotProducer> producer;
  std::mutex serving_mutex;
  std::optional<Serving> serving;  // guarded by serving_mutex
  pid_t pid = 0;
  std::mutex closed_mutex;
  bool closed = false;  // guarded by closed_mutex; never cleared
};

struct SourceObject {
  PyObject_HEAD Native* native;  // owned; set by the constructor before the object is visible
};

Native& native_of(PyObject* self) { return *reinterpret_cast<SourceObject*>(self)->native; }

// The fork guard: true, with the RuntimeError set, in a process other than the constructor's.
bool refuse_after_fork(const Native& native) {
  return python::refuse_after_fork(native.pid, fork_text);
}

// Replaces the pending conversion error by a ValueError "TypeName: message".
void conversion_to_value_error() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  std::string text;
  PyObject* name =
      type != nullptr ? PyType_GetName(reinterpret_cast<PyTypeObject*>(type)) : nullptr;
  PyObject* message = value != nullptr ? PyObject_Str(value) : nullptr;
  if (name != nullptr && message != nullptr) {
    auto name_text = utf8_of(name);
    auto message_text = utf8_of(message);
    if (name_text && message_text)
      text = std::string(*name_text) + ": " + std::string(*message_text);
  }
  Py_XDECREF(name);
  Py_XDECREF(message);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  PyErr_Clear();  // whatever failed while formatting
  raise(PyExc_ValueError, text);
}

// The shutdown sequence: takes the server out of the source (it is not serving afterwards,
// whatever the outcome) and stops it under the serving mutex.
tl::expected<void, std::string> stop_serving_native(Native& native) {
  std::lock_guard serving_lock(native.serving_mutex);
  if (!native.serving) return {};
  Serving serving = std::move(*native.serving);
  native.serving.reset();
  return serving.stop();
}

void close_producer(Native& native) {
  std::lock_guard closed_lock(native.closed_mutex);
  native.closed = true;
  native.producer->seal_and_release_history();
}

// ---------------------------------------------------------------------------
// Members

PyObject* source_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"identity_json", "capacity", "max_buffer_bytes", nullptr};
  PyObject* identity_object = nullptr;
  PyObject* capacity_object = nullptr;
  PyObject* max_bytes_object = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "U|OO:WemSource", const_cast<char**>(keywords),
                                   &identity_object, &capacity_object, &max_bytes_object))
    return nullptr;
  std::size_t capacity = default_capacity;
  std::size_t max_buffer_bytes = default_max_buffer_bytes;
  if (!to_size_if_given(capacity_object, capacity)) return nullptr;
  if (!to_size_if_given(max_bytes_object, max_buffer_bytes)) return nullptr;
  auto identity_text = utf8_of(identity_object);
  if (!identity_text) return nullptr;

  if (identity_text->size() > max_identity_bytes)
    return raise(PyExc_ValueError, identity_too_large_text);
  auto identity = json::from_json<Identity>(*identity_text);
  if (!identity) return raise(PyExc_ValueError, identity.error().to_string());

  auto native = std::make_unique<Native>();
  native->source_session_id = new_id(session_id_prefix);
  native->pid = getpid();
  SnapshotDescriptor descriptor = std::move(*identity);
  descriptor.protocol_version = snapshots::protocol_version;
  descriptor.source_session_id = native->source_session_id;
  descriptor.pid = static_cast<std::uint32_t>(native->pid);

  Outcome<std::shared_ptr<SnapshotProducer>> producer =
      [&]() -> Outcome<std::shared_ptr<SnapshotProducer>> {
    Unlocked unlocked;
    auto created = SnapshotProducer::create(descriptor, capacity, max_buffer_bytes);
    if (!created) return input_error(created.error().to_string());
    return std::move(*created);
  }();
  if (!producer) return raise(producer.error());
  native->producer = std::move(*producer);

  PyObject* self = alloc_instance(type);
  if (self == nullptr) return nullptr;
  reinterpret_cast<SourceObject*>(self)->native = native.release();
  return self;
}

// A drop cannot raise, so what went wrong in it goes to standard error.
void print_shutdown_failure(std::string_view text) {
  std::string line = std::string(shutdown_failed_prefix) + std::string(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void source_dealloc(PyObject* self) {
  auto* object = reinterpret_cast<SourceObject*>(self);
  if (Native* native = object->native) {
    if (getpid() != native->pid) {
      // A forked child: the server's threads and possibly-held mutexes are the parent's.
      if (native->serving) native->serving->forget();
    } else {
      try {
        close_producer(*native);
        auto stopped = stop_serving_native(*native);
        if (!stopped) print_shutdown_failure(stopped.error());
      } catch (const std::exception& fault) {
        print_shutdown_failure(fault.what());
      }
    }
    delete native;
    object->native = nullptr;
  }
  free_instance(self);
}

PyObject* source_serve(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"listen", nullptr};
  PyObject* listen_object = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|U:serve", const_cast<char**>(keywords),
                                   &listen_object))
    return nullptr;
  std::string_view listen = default_listen;
  if (listen_object != nullptr) {
    auto text = utf8_of(listen_object);
    if (!text) return nullptr;
    listen = *text;
  }
  Native& native = native_of(self);
  if (refuse_after_fork(native)) return nullptr;

  return run_unlocked([&]() -> Outcome<std::string> {
    auto address = runtime::SocketAddress::parse(listen);
    if (!address) return input_error(address.error());
    std::lock_guard serving_lock(native.serving_mutex);
    std::lock_guard closed_lock(native.closed_mutex);
    if (native.closed) return operation_error(closed_text);
    if (!native.serving) {
      auto started = Serving::start(native.producer, *address);
      if (!started) return operation_error(started.error());
      native.serving.emplace(std::move(*started));
      return native.serving->endpoint_url();
    }
    if (native.serving->listen() != *address) return operation_error(other_address_text);
    if (native.serving->finished()) return operation_error(stopped_text);
    return native.serving->endpoint_url();
  });
}

PyObject* source_endpoint(PyObject* self, void*) {
  Native& native = native_of(self);
  if (refuse_after_fork(native)) return nullptr;
  return run_unlocked([&]() -> Outcome<std::string> {
    std::lock_guard serving_lock(native.serving_mutex);
    {
      std::lock_guard closed_lock(native.closed_mutex);
      if (native.closed) return operation_error(closed_text);
    }
    if (!native.serving) return operation_error(not_serving_text);
    if (native.serving->finished()) return operation_error(stopped_text);
    return native.serving->endpoint_url();
  });
}

PyObject* source_session_id(PyObject* self, void*) {
  Native& native = native_of(self);
  if (refuse_after_fork(native)) return nullptr;
  return new_text(native.source_session_id);
}

PyObject* source_capture_batch_json(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"payload", nullptr};
  PyObject* payload_object = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "U:capture_batch_json",
                                   const_cast<char**>(keywords), &payload_object))
    return nullptr;
  Native& native = native_of(self);
  if (refuse_after_fork(native)) return nullptr;
  auto payload = utf8_of(payload_object);
  if (!payload) return nullptr;
  // A batch text longer than any batch the producer takes is refused unread.
  if (payload->size() > max_message_bytes) {
    return raise(PyExc_ValueError, producer::batch_too_large_text);
  }

  return run_unlocked([&]() -> Outcome<std::string> {
    auto events = json::from_json<std::vector<producer::SnapshotEvent>>(*payload);
    if (!events) return input_error(events.error().to_string());
    tl::expected<producer::CaptureReceipt, ProducerError> captured;
    {
      std::lock_guard closed_lock(native.closed_mutex);
      if (native.closed) return operation_error(closed_text);
      captured = native.producer->capture_batch(std::move(*events));
    }
    if (!captured) return capture_error(captured.error());
    return producer::to_json(*captured);
  });
}

PyObject* source_seal(PyObject* self, PyObject*) {
  Native& native = native_of(self);
  if (refuse_after_fork(native)) return nullptr;
  return run_unlocked(
      [&]() -> Outcome<std::uint64_t> {
        std::lock_guard closed_lock(native.closed_mutex);
        if (native.closed) return operation_error(closed_text);
        return native.producer->seal();
      },
      PyLong_FromUnsignedLongLong);
}

PyObject* source_stats_json(PyObject* self, PyObject*) {
  Native& native = native_of(self);
  if (refuse_after_fork(native)) return nullptr;
  std::string stats;
  {
    Unlocked unlocked;
    stats = producer::to_json(native.producer->stats());
  }
  return new_text(stats);
}

// The common body of the three byte methods; `read` runs outside every lock of the source.
template <class Read>
PyObject* read_bytes(Native& native, Read read) {
  if (refuse_after_fork(native)) return nullptr;
  return run_unlocked(
      [&]() -> Outcome<std::string> {
        std::shared_ptr<SnapshotProducer> producer;
        {
          std::lock_guard closed_lock(native.closed_mutex);
          if (native.closed) return operation_error(closed_text);
          producer = native.producer;
        }
        tl::expected<std::string, ProducerError> result = read(*producer);
        if (!result) return capture_error(result.error());
        return std::move(*result);
      },
      new_bytes);
}

PyObject* source_descriptor_bytes(PyObject* self, PyObject*) {
  return read_bytes(native_of(self),
                    [](const SnapshotProducer& p) { return p.descriptor_bytes(); });
}

PyObject* source_latest_bytes(PyObject* self, PyObject*) {
  return read_bytes(native_of(self), [](const SnapshotProducer& p) { return p.latest_bytes(); });
}

PyObject* source_history_bytes(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"after", "limit", nullptr};
  PyObject* after_object = nullptr;
  PyObject* limit_object = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OO:history_bytes", const_cast<char**>(keywords),
                                   &after_object, &limit_object))
    return nullptr;
  std::uint64_t after = 0;
  std::size_t limit = producer::default_history_limit;
  if (!to_u64_if_given(after_object, after) || !to_size_if_given(limit_object, limit)) {
    conversion_to_value_error();
    return nullptr;
  }
  return read_bytes(native_of(self),
                    [&](const SnapshotProducer& p) { return p.history_bytes(after, limit); });
}

PyObject* source_stop_serving(PyObject* self, PyObject*) {
  Native& native = native_of(self);
  if (refuse_after_fork(native)) return nullptr;
  return run_unlocked([&] { return stop_serving_native(native); }, new_none);
}

PyObject* source_close(PyObject* self, PyObject*) {
  Native& native = native_of(self);
  if (refuse_after_fork(native)) return nullptr;
  return run_unlocked(
      [&] {
        // The closed mutex is released before the shutdown sequence takes the serving mutex.
        close_producer(native);
        return stop_serving_native(native);
      },
      new_none);
}

// ---------------------------------------------------------------------------
// The class

// Docstrings carry the text signature in the interpreter's form: signature, "--", empty line.
PyMethodDef methods[] = {
    {"serve", with_keywords(guarded<source_serve>), args_flags,
     "serve($self, listen=\"127.0.0.1:0\")\n--\n\n"
     "Bind the requested address and start exactly one native HTTP worker."},
    {"capture_batch_json", with_keywords(guarded<source_capture_batch_json>), args_flags,
     "capture_batch_json($self, payload)\n--\n\n"
     "Validate and capture complete states locally, releasing the GIL for native work."},
    {"seal", guarded<source_seal>, METH_NOARGS,
     "seal($self)\n--\n\n"
     "Freeze capture but keep HTTP reads available for the last Pull requests."},
    {"stats_json", guarded<source_stats_json>, METH_NOARGS,
     "stats_json($self)\n--\n\n"
     "Report retention and eviction counters without fetching data over HTTP."},
    {"descriptor_bytes", guarded<source_descriptor_bytes>, METH_NOARGS,
     "descriptor_bytes($self)\n--\n\n"
     "Return descriptor wire bytes without constructing a Python object tree."},
    {"latest_bytes", guarded<source_latest_bytes>, METH_NOARGS,
     "latest_bytes($self)\n--\n\n"
     "Return latest wire bytes, or fail until the first capture is available."},
    {"history_bytes", with_keywords(guarded<source_history_bytes>), args_flags,
     "history_bytes($self, after=0, limit=64)\n--\n\n"
     "Return a bounded history page serialized from shared immutable snapshots."},
    {"stop_serving", guarded<source_stop_serving>, METH_NOARGS,
     "stop_serving($self)\n--\n\n"
     "Stop only the owned HTTP listener, preserving capture and the producer session."},
    {"close", guarded<source_close>, METH_NOARGS,
     "close($self)\n--\n\n"
     "Stop captures, shut down HTTP, and await or cancel the owned task."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef properties[] = {
    {"endpoint", guarded<source_endpoint>, nullptr,
     "Return the bound endpoint only while the native server is running.", nullptr},
    {"source_session_id", guarded<source_session_id>, nullptr,
     "Expose the immutable generated identity for this process's producer session.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc,
     const_cast<char*>("WemSource(identity_json, capacity=1024, max_buffer_bytes=67108864)\n--\n\n"
                       "Own a bounded producer and an optional standalone HTTP runtime.")},
    {Py_tp_new, reinterpret_cast<void*>(guarded<source_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(source_dealloc)},
    {Py_tp_methods, methods},
    {Py_tp_getset, properties},
    {0, nullptr},
};

// Final (no Py_TPFLAGS_BASETYPE); no __dict__ or weak references (no offsets for either).
PyType_Spec spec = {
    "wem._native.WemSource",
    sizeof(SourceObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    slots,
};

}  // namespace
}  // namespace wem::python::source

namespace wem::python {

PyObject* source_type() {
  static PyObject* type = nullptr;
  if (type == nullptr) type = PyType_FromSpec(&source::spec);
  return type;
}

}  // namespace wem::python
