// The class `WemEngine`: the engine over one data directory inside a Python process, with its own
// runtime running the scrape coordinator, and the data methods that read and change the engine.
//
// Locking: the constructor, `start` and the first step of `close` keep the interpreter lock
// (opening the engine may rebuild the chart index; the caller is meant to wait for it). Every
// data method converts its arguments with the lock held, then releases it (`Unlocked`) for the
// JSON read, the engine call and the JSON write, all on the calling thread; while it is released
// no Python object is touched. `close` releases it while it waits for the coordinator and the
// runtime. The `state_mutex` of an engine is held only for the short steps of `start` and
// `close`, never while waiting.
//
// Fork guard: an engine belongs to the process that constructed it. In a forked child the
// runtime's threads do not exist (joining them would wait forever) and the SQLite connections are
// the parent's (using or closing them there can corrupt the databases), so every member refuses
// to work there, and the release leaks the native state instead of stopping or closing it.
#include "wem/engine/engine.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "binding.hpp"
#include "wem/core/json.hpp"
#include "wem/core/json_record.hpp"
#include "wem/core/metadata.hpp"
#include "wem/core/snapshot_reads.hpp"
#include "wem/core/snapshots.hpp"
#include "wem/engine/error.hpp"
#include "wem/runtime/runtime.hpp"
#include "wem/runtime/sync.hpp"

namespace wem::python::engine {
namespace {

inline constexpr std::size_t default_scrape_concurrency = 256;
// Every thread of the engine's runtime, workers and blocking threads alike.
inline constexpr const char* thread_name = "wem-engine";
// How long `close` waits for the runtime's threads once the coordinator has ended; a blocking
// step still running after that is abandoned rather than stall the Python program.
inline constexpr std::chrono::seconds close_shutdown_limit{2};
// First capacity of a result text; most results are small records.
inline constexpr std::size_t result_capacity = 128;

inline constexpr std::string_view closed_text = "Wem engine is closed";
inline constexpr std::string_view zero_concurrency_text = "scrape_concurrency must be positive";
inline constexpr std::string_view fork_text =
    "construct Engine inside each process that uses it; do not reuse it after fork";
inline constexpr std::string_view serialization_prefix = "serialization error: ";

// The text of a RuntimeError to raise once the interpreter lock is held again.
template <class T>
using Outcome = tl::expected<T, std::string>;

tl::unexpected<std::string> failure(const EngineError& error) {
  return tl::make_unexpected(error.to_string());
}
// The binding reads the requests itself, so their failures are reported as the engine reports
// JSON failures.
tl::unexpected<std::string> read_failure(const json::Error& error) {
  return tl::make_unexpected(std::string(serialization_prefix) + error.to_string());
}

// The end of the coordinator task, which `close` and the release wait for. Dropping the last
// handle detaches the task: it runs on until the runtime stops.
class CoordinatorEnd {
 public:
  void mark_ended() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return ended_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ended_ = false;
};

struct RuntimeState {
  std::unique_ptr<runtime::Runtime> runtime;  // null once closed; never present again
  std::optional<runtime::WatchSender<bool>> shutdown;
  std::shared_ptr<CoordinatorEnd> scraper;  // set and cleared together with `shutdown`
};

// The native state of one engine object; see the file comment for its locking.
struct Native {
  std::shared_ptr<Engine> engine;  // set at construction, then only read
  std::mutex state_mutex;
  RuntimeState state;  // guarded by state_mutex
  std::size_t scrape_concurrency = default_scrape_concurrency;
  pid_t pid = 0;
};

struct EngineObject {
  PyObject_HEAD Native* native;  // owned; set by the constructor before the object is visible
};

Native& native_of(PyObject* self) { return *reinterpret_cast<EngineObject*>(self)->native; }

// The fork guard: true, with the RuntimeError set, in a process other than the constructor's.
bool refuse_after_fork(const Native& native) {
  return python::refuse_after_fork(native.pid, fork_text);
}

// A str or None (None and absence both mean "not given").
bool to_optional_text(PyObject* object, const char* function, const char* parameter,
                      std::optional<std::string_view>& out) {
  if (object == nullptr || object == Py_None) return true;
  if (!PyUnicode_Check(object)) {
    PyObject* type_name = PyType_GetName(Py_TYPE(object));
    if (type_name != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be str or None, not %U", function,
                   parameter, type_name);
      Py_DECREF(type_name);
    }
    return false;
  }
  auto text = utf8_of(object);
  if (!text) return false;
  out = *text;
  return true;
}

std::optional<std::string> owned(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

// ---------------------------------------------------------------------------
// Life cycle

// Stops the runtime's workers, then waits at most `limit` for its threads and blocking pool on a
// helper thread that owns the runtime: what still runs after that is abandoned with it.
void shut_down_within(std::unique_ptr<runtime::Runtime> runtime, std::chrono::milliseconds limit) {
  runtime->stop();
  auto joined = std::make_shared<std::promise<void>>();
  std::future<void> done = joined->get_future();
  try {
    std::thread helper(
        [owned_runtime = std::shared_ptr<runtime::Runtime>(std::move(runtime)), joined]() mutable {
          owned_runtime.reset();
          joined->set_value();
        });
    helper.detach();
  } catch (const std::system_error&) {
    // No thread to wait on: the runtime went with the lambda, joined here without a limit.
    return;
  }
  done.wait_for(limit);
}

// Spawns the coordinator unless it runs already. False, with the RuntimeError set, when closed.
bool start_native(Native& native) {
  std::lock_guard lock(native.state_mutex);
  RuntimeState& state = native.state;
  if (state.shutdown) return true;
  if (!state.runtime) {
    raise(closed_text);
    return false;
  }
  auto [sender, receiver] = runtime::make_watch(false);
  auto ended = std::make_shared<CoordinatorEnd>();
  auto coordinator =
      Engine::run_scraper(native.engine, native.scrape_concurrency, std::move(receiver));
  auto on_end = [ended](std::exception_ptr) { ended->mark_ended(); };
  boost::asio::co_spawn(state.runtime->context(), std::move(coordinator), std::move(on_end));
  state.shutdown.emplace(std::move(sender));
  state.scraper = std::move(ended);
  return true;
}

// The release without `close`, with the interpreter lock held (nothing here needs it). Stopping
// the coordinator through its signal cancels its scrapes at their next suspension point and
// closes the engine's pooled connections before their io_context goes away; then the runtime's
// threads are joined without a time limit.
void release_native(Native& native) noexcept {
  try {
    native.engine.reset();
    RuntimeState& state = native.state;
    if (state.shutdown) state.shutdown->send(true);
    if (state.scraper && state.runtime) state.scraper->wait();
    state.runtime.reset();
    state.shutdown.reset();
    state.scraper.reset();
  } catch (const std::exception&) {
    // Nothing can be reported from a release; what is left goes with the native state.
  }
}

// ---------------------------------------------------------------------------
// Members of the life cycle

PyObject* engine_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"data_directory", "scrape_concurrency", "auto_start", nullptr};
  PyObject* directory_object = nullptr;
  PyObject* concurrency_object = nullptr;
  PyObject* auto_start_object = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "U|OO!:WemEngine", const_cast<char**>(keywords),
                                   &directory_object, &concurrency_object, &PyBool_Type,
                                   &auto_start_object))
    return nullptr;
  std::size_t scrape_concurrency = default_scrape_concurrency;
  if (!to_size_if_given(concurrency_object, scrape_concurrency)) return nullptr;
  const bool auto_start = auto_start_object == nullptr || auto_start_object == Py_True;
  auto directory = utf8_of(directory_object);
  if (!directory) return nullptr;

  auto native = std::make_unique<Native>();
  native->pid = getpid();
  native->scrape_concurrency = scrape_concurrency;
  try {
    runtime::RuntimeOptions options;
    options.worker_thread_name = thread_name;
    options.blocking.thread_name = thread_name;
    native->state.runtime = std::make_unique<runtime::Runtime>(std::move(options));
    native->state.runtime->start();
  } catch (const std::system_error& refused) {
    native->state.runtime.reset();
    return raise(refused.code().message());
  }
  if (scrape_concurrency == 0) {
    native->state.runtime.reset();
    return raise(zero_concurrency_text);
  }
  auto opened = Engine::open(std::filesystem::path(std::string(*directory)));
  if (!opened) {
    native->state.runtime.reset();
    return raise(opened.error().to_string());
  }
  native->engine = std::move(*opened);
  if (auto_start && !start_native(*native)) return nullptr;

  PyObject* self = alloc_instance(type);
  if (self == nullptr) {
    release_native(*native);
    return nullptr;
  }
  reinterpret_cast<EngineObject*>(self)->native = native.release();
  return self;
}

void engine_dealloc(PyObject* self) {
  auto* object = reinterpret_cast<EngineObject*>(self);
  if (Native* native = object->native) {
    object->native = nullptr;
    if (getpid() == native->pid) {
      release_native(*native);
      delete native;
    }
    // In a forked child the native state is the parent's and is leaked (see the file comment).
  }
  free_instance(self);
}

PyObject* engine_start(PyObject* self, PyObject*) {
  Native& native = native_of(self);
  if (refuse_after_fork(native)) return nullptr;
  if (!start_native(native)) return nullptr;
  Py_RETURN_NONE;
}

PyObject* engine_close(PyObject* self, PyObject*) {
  Native& native = native_of(self);
  if (refuse_after_fork(native)) return nullptr;
  RuntimeState taken;
  {
    std::lock_guard lock(native.state_mutex);
    taken = std::move(native.state);
    native.state = RuntimeState{};
  }
  if (taken.shutdown) {
    // A coordinator that has ended already ignores it.
    taken.shutdown->send(true);
    taken.shutdown.reset();
  }
  if (taken.runtime) {
    Unlocked unlocked;
    if (taken.scraper) taken.scraper->wait();
    shut_down_within(std::move(taken.runtime), close_shutdown_limit);
  }
  taken.scraper.reset();
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Data methods

// Writes one record, or a list of records as a bare array, as compact JSON.
template <class T>
std::string compact(const T& value) {
  std::string out;
  out.reserve(result_capacity);
  json::append_json(out, value);
  return out;
}

// Runs `work` (() -> Outcome<std::string>) with the interpreter lock released and returns its
// text as a str, or raises its failure.
template <class Work>
PyObject* unlocked_call(Native& native, Work work) {
  if (refuse_after_fork(native)) return nullptr;
  return run_unlocked([&]() -> Outcome<std::string> { return work(*native.engine); });
}

// The engine call of a data method: the result written as compact JSON, or the error's text.
template <class T>
Outcome<std::string> answer(const EngineResult<T>& result) {
  if (!result) return failure(result.error());
  if constexpr (requires { result->serialize(); }) {
    return result->serialize();
  } else {
    return compact(*result);
  }
}

// Reads a life-cycle name as the enumeration, exactly (not as JSON text).
template <class E>
Outcome<E> read_name(std::string_view text) {
  if (auto value = json::enum_from_name<E>(text)) return *value;
  const auto& names = json::EnumInfo<E>::names;
  return tl::make_unexpected(std::string(serialization_prefix) +
                             json::unknown_variant_message(text, names.data(), names.size()));
}

// The common body of the payload reads: Request::deserialize, then `read(engine, request)`.
template <class Request, class Read>
PyObject* payload_call(PyObject* self, PyObject* args, PyObject* kwargs, const char* format,
                       Read read) {
  static const char* keywords[] = {"payload", nullptr};
  PyObject* payload_object = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords),
                                   &payload_object))
    return nullptr;
  auto payload = utf8_of(payload_object);
  if (!payload) return nullptr;
  return unlocked_call(native_of(self), [&](Engine& engine) -> Outcome<std::string> {
    auto request = Request::deserialize(*payload);
    if (!request) return read_failure(request.error());
    // The read waits for its memory on this thread, the lock released.
    return answer(read(engine, *request));
  });
}

// A payload read of an engine method taking the request and a read control.
template <class Request, class Response>
PyObject* payload_read(PyObject* self, PyObject* args, PyObject* kwargs, const char* format,
                       EngineResult<Response> (Engine::*read)(const Request&,
                                                              const TableReadControl&)) {
  return payload_call<Request>(self, args, kwargs, format, [read](Engine& e, const Request& r) {
    return (e.*read)(r, TableReadControl());
  });
}

// The common body of the three list methods: one optional str filter, None or absent for none.
template <class Record>
PyObject* filtered_list(
    PyObject* self, PyObject* args, PyObject* kwargs, const char* function, const char* parameter,
    EngineResult<std::vector<Record>> (Engine::*list)(std::optional<std::string_view>)) {
  const char* keywords[] = {parameter, nullptr};
  const std::string format = std::string("|O:") + function;
  PyObject* filter_object = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), const_cast<char**>(keywords),
                                   &filter_object))
    return nullptr;
  std::optional<std::string_view> filter;
  if (!to_optional_text(filter_object, function, parameter, filter)) return nullptr;
  return unlocked_call(native_of(self),
                       [&](Engine& engine) { return answer((engine.*list)(filter)); });
}

// The common body of the two life-cycle updates: a record's id and the name of its new state.
template <class Record, class State>
PyObject* update_state(PyObject* self, PyObject* args, PyObject* kwargs, const char* function,
                       const char* id_parameter, const char* state_parameter,
                       EngineResult<Record> (Engine::*update)(std::string_view, State)) {
  const char* keywords[] = {id_parameter, state_parameter, nullptr};
  const std::string format = std::string("UU:") + function;
  PyObject* id_object = nullptr;
  PyObject* state_object = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), const_cast<char**>(keywords),
                                   &id_object, &state_object))
    return nullptr;
  auto id = utf8_of(id_object);
  if (!id) return nullptr;
  auto state_text = utf8_of(state_object);
  if (!state_text) return nullptr;
  return unlocked_call(native_of(self), [&](Engine& engine) -> Outcome<std::string> {
    auto state = read_name<State>(*state_text);
    if (!state) return tl::make_unexpected(std::move(state.error()));
    return answer((engine.*update)(*id, *state));
  });
}

PyObject* engine_create_project(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"name", nullptr};
  PyObject* name_object = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "U:create_project", const_cast<char**>(keywords),
                                   &name_object))
    return nullptr;
  auto name = utf8_of(name_object);
  if (!name) return nullptr;
  return unlocked_call(native_of(self),
                       [&](Engine& engine) { return answer(engine.create_project(*name)); });
}

PyObject* engine_list_projects(PyObject* self, PyObject*) {
  return unlocked_call(native_of(self),
                       [](Engine& engine) { return answer(engine.list_projects()); });
}

PyObject* engine_create_experiment(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"project_id", "name", nullptr};
  PyObject* project_object = nullptr;
  PyObject* name_object = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "UU:create_experiment",
                                   const_cast<char**>(keywords), &project_object, &name_object))
    return nullptr;
  auto project_id = utf8_of(project_object);
  if (!project_id) return nullptr;
  auto name = utf8_of(name_object);
  if (!name) return nullptr;
  return unlocked_call(native_of(self), [&](Engine& engine) {
    return answer(engine.create_experiment(*project_id, *name));
  });
}

PyObject* engine_list_experiments(PyObject* self, PyObject* args, PyObject* kwargs) {
  return filtered_list(self, args, kwargs, "list_experiments", "project_id",
                       &Engine::list_experiments);
}

PyObject* engine_create_run(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"experiment_id", "name", "config_json", nullptr};
  PyObject* experiment_object = nullptr;
  PyObject* name_object = nullptr;
  PyObject* config_object = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "UU|U:create_run", const_cast<char**>(keywords),
                                   &experiment_object, &name_object, &config_object))
    return nullptr;
  auto experiment_id = utf8_of(experiment_object);
  if (!experiment_id) return nullptr;
  auto name = utf8_of(name_object);
  if (!name) return nullptr;
  std::optional<std::string_view> config_json = std::string_view("{}");
  if (config_object != nullptr) {
    config_json = utf8_of(config_object);
    if (!config_json) return nullptr;
  }
  return unlocked_call(native_of(self), [&](Engine& engine) {
    return answer(engine.create_run(*experiment_id, *name, *config_json));
  });
}

PyObject* engine_list_runs(PyObject* self, PyObject* args, PyObject* kwargs) {
  return filtered_list(self, args, kwargs, "list_runs", "experiment_id", &Engine::list_runs);
}

PyObject* engine_update_run_status(PyObject* self, PyObject* args, PyObject* kwargs) {
  return update_state(self, args, kwargs, "update_run_status", "run_id", "status",
                      &Engine::update_run_status);
}

PyObject* engine_register_source(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {
      "run_id", "attempt_id",         "role",       "endpoint", "node_id",
      "rank",   "scrape_interval_ms", "timeout_ms", nullptr};
  PyObject* text_objects[4] = {};
  PyObject* node_object = nullptr;
  PyObject* rank_object = nullptr;
  PyObject* interval_object = nullptr;
  PyObject* timeout_object = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "UUUU|OOOO:register_source",
                                   const_cast<char**>(keywords), &text_objects[0], &text_objects[1],
                                   &text_objects[2], &text_objects[3], &node_object, &rank_object,
                                   &interval_object, &timeout_object))
    return nullptr;
  std::string_view texts[4];
  for (int i = 0; i < 4; ++i) {
    auto text = utf8_of(text_objects[i]);
    if (!text) return nullptr;
    texts[i] = *text;
  }
  std::optional<std::string_view> node_id;
  if (!to_optional_text(node_object, "register_source", "node_id", node_id)) return nullptr;
  SourceRegistration registration;
  registration.scrape_interval_ms = default_scrape_interval_ms;
  registration.timeout_ms = default_scrape_timeout_ms;
  if (!to_optional_i64(rank_object, registration.rank) ||
      !to_u64_if_given(interval_object, registration.scrape_interval_ms) ||
      !to_u64_if_given(timeout_object, registration.timeout_ms))
    return nullptr;
  return unlocked_call(native_of(self), [&](Engine& engine) {
    registration.run_id = texts[0];
    registration.attempt_id = texts[1];
    registration.role = texts[2];
    registration.endpoint = texts[3];
    registration.node_id = owned(node_id);
    return answer(engine.register_source(registration));
  });
}

PyObject* engine_list_sources(PyObject* self, PyObject* args, PyObject* kwargs) {
  return filtered_list(self, args, kwargs, "list_sources", "run_id", &Engine::list_sources);
}

PyObject* engine_update_source_state(PyObject* self, PyObject* args, PyObject* kwargs) {
  return update_state(self, args, kwargs, "update_source_state", "source_id", "state",
                      &Engine::update_source_state);
}

PyObject* engine_snapshot_latest(PyObject* self, PyObject* args, PyObject* kwargs) {
  return payload_read(self, args, kwargs, "U:snapshot_latest", &Engine::snapshot_latest);
}

PyObject* engine_snapshot_history(PyObject* self, PyObject* args, PyObject* kwargs) {
  return payload_read(self, args, kwargs, "U:snapshot_history", &Engine::snapshot_history);
}

PyObject* engine_snapshot_query(PyObject* self, PyObject* args, PyObject* kwargs) {
  return payload_call<SnapshotQueryRequest>(
      self, args, kwargs, "U:snapshot_query",
      [](Engine& e, const SnapshotQueryRequest& r) { return e.snapshot_query(r); });
}

PyObject* engine_snapshot_diff(PyObject* self, PyObject* args, PyObject* kwargs) {
  return payload_read(self, args, kwargs, "U:snapshot_diff", &Engine::snapshot_diff);
}

PyObject* engine_chart_catalog(PyObject* self, PyObject* args, PyObject* kwargs) {
  return payload_read(self, args, kwargs, "U:chart_catalog", &Engine::chart_catalog);
}

PyObject* engine_chart_lines(PyObject* self, PyObject* args, PyObject* kwargs) {
  return payload_read(self, args, kwargs, "U:chart_lines", &Engine::chart_lines);
}

PyObject* engine_snapshot_get(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"id", nullptr};
  long long id = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "L:snapshot_get", const_cast<char**>(keywords),
                                   &id))
    return nullptr;
  return unlocked_call(native_of(self), [&](Engine& engine) {
    return answer(engine.snapshot_get(static_cast<std::int64_t>(id)));
  });
}

PyObject* engine_stats_json(PyObject* self, PyObject*) {
  return unlocked_call(native_of(self), [](Engine& engine) { return answer(engine.stats()); });
}

// ---------------------------------------------------------------------------
// The class

// Docstrings carry the text signature in the interpreter's form: signature, "--", empty line.
PyMethodDef methods[] = {
    {"start", guarded<engine_start>, METH_NOARGS, "start($self)\n--\n\n"},
    {"create_project", with_keywords(guarded<engine_create_project>), args_flags,
     "create_project($self, name)\n--\n\n"},
    {"list_projects", guarded<engine_list_projects>, METH_NOARGS, "list_projects($self)\n--\n\n"},
    {"create_experiment", with_keywords(guarded<engine_create_experiment>), args_flags,
     "create_experiment($self, project_id, name)\n--\n\n"},
    {"list_experiments", with_keywords(guarded<engine_list_experiments>), args_flags,
     "list_experiments($self, project_id=None)\n--\n\n"},
    {"create_run", with_keywords(guarded<engine_create_run>), args_flags,
     "create_run($self, experiment_id, name, config_json=...)\n--\n\n"},
    {"list_runs", with_keywords(guarded<engine_list_runs>), args_flags,
     "list_runs($self, experiment_id=None)\n--\n\n"},
    {"update_run_status", with_keywords(guarded<engine_update_run_status>), args_flags,
     "update_run_status($self, run_id, status)\n--\n\n"},
    {"register_source", with_keywords(guarded<engine_register_source>), args_flags,
     "register_source($self, run_id, attempt_id, role, endpoint, node_id=None, rank=None, "
     "scrape_interval_ms=1000, timeout_ms=5000)\n--\n\n"},
    {"list_sources", with_keywords(guarded<engine_list_sources>), args_flags,
     "list_sources($self, run_id=None)\n--\n\n"},
    {"update_source_state", with_keywords(guarded<engine_update_source_state>), args_flags,
     "update_source_state($self, source_id, state)\n--\n\n"},
    {"snapshot_latest", with_keywords(guarded<engine_snapshot_latest>), args_flags,
     "snapshot_latest($self, payload)\n--\n\n"
     "Read latest full states using the shared bounded request/response contract."},
    {"snapshot_history", with_keywords(guarded<engine_snapshot_history>), args_flags,
     "snapshot_history($self, payload)\n--\n\n"
     "Read immutable stored history using newest-first storage IDs."},
    {"snapshot_query", with_keywords(guarded<engine_snapshot_query>), args_flags,
     "snapshot_query($self, payload)\n--\n\n"
     "Project numeric JSON-pointer fields on read without a metric ingestion channel."},
    {"snapshot_diff", with_keywords(guarded<engine_snapshot_diff>), args_flags,
     "snapshot_diff($self, payload)\n--\n\n"
     "Compare full states while preserving missing versus explicitly null fields."},
    {"chart_catalog", with_keywords(guarded<engine_chart_catalog>), args_flags,
     "chart_catalog($self, payload)\n--\n\n"
     "Return bounded field discovery and latest Source summaries as JSON without holding "
     "Python's GIL."},
    {"chart_lines", with_keywords(guarded<engine_chart_lines>), args_flags,
     "chart_lines($self, payload)\n--\n\n"
     "Return what each charted line recorded, numbers and the words NaN, Infinity and "
     "-Infinity, with where its words began."},
    {"snapshot_get", with_keywords(guarded<engine_snapshot_get>), args_flags,
     "snapshot_get($self, id)\n--\n\n"
     "Return the original observation as JSON so a projected chart point can be inspected "
     "without losing state."},
    {"stats_json", guarded<engine_stats_json>, METH_NOARGS, "stats_json($self)\n--\n\n"},
    {"close", guarded<engine_close>, METH_NOARGS, "close($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "WemEngine(data_directory, scrape_concurrency=256, auto_start=True)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(guarded<engine_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(engine_dealloc)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

// Final (no Py_TPFLAGS_BASETYPE); no __dict__ or weak references (no offsets for either).
PyType_Spec spec = {
    "wem._native.WemEngine",
    sizeof(EngineObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    slots,
};

}  // namespace
}  // namespace wem::python::engine

namespace wem::python {

PyObject* engine_type() {
  static PyObject* type = nullptr;
  if (type == nullptr) type = PyType_FromSpec(&engine::spec);
  return type;
}

}  // namespace wem::python
