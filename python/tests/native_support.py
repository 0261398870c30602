"""What the tests of `wem._native`'s classes share: waiting, counting the module's threads, exact
texts, JSON key order, capturing into a source, and running a check in a forked child."""

import glob
import json
import os
import re
import time

# Thread names are read from Linux's /proc; elsewhere the thread checks are skipped.
HAVE_PROC = os.path.isdir("/proc/self/task")


def threads_named(name):
    """How many threads of this process are named `name` (0 where /proc is missing)."""
    names = []
    for path in glob.glob("/proc/self/task/*/comm"):
        try:
            with open(path) as f:
                names.append(f.read().strip())
        except FileNotFoundError:  # a thread that ended meanwhile
            pass
    return names.count(name)


def wait_for(predicate, seconds=10.0):
    deadline = time.monotonic() + seconds
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def exact(text):
    """A pattern for assertRaisesRegex that matches `text` and nothing else."""
    return "^" + re.escape(text) + "$"


def keys_in_order(raw):
    return [k for k, _ in json.loads(raw, object_pairs_hook=lambda pairs: pairs)]


def capture(source, *events):
    """The receipt of capturing `events` as one batch into the `WemSource`."""
    return json.loads(source.capture_batch_json(json.dumps(list(events))))


def run_in_child(child):
    """Runs `child` in a forked child; its JSON result, exit code and standard error."""
    reader, writer = os.pipe()
    err_reader, err_writer = os.pipe()
    pid = os.fork()
    if pid == 0:  # reports through the pipe and never returns into unittest
        status = 1
        try:
            os.dup2(err_writer, 2)
            os.write(writer, json.dumps(child()).encode())
            status = 0
        finally:
            os._exit(status)
    os.close(writer)
    os.close(err_writer)
    with os.fdopen(reader) as r:
        result = json.loads(r.read() or "null")
    _, status = os.waitpid(pid, 0)
    with os.fdopen(err_reader) as r:
        child_stderr = r.read()
    return result, os.waitstatus_to_exitcode(status), child_stderr


def outcomes(calls):
    """For each named call: "returned", or the text of the RuntimeError it raised."""
    results = {}
    for name, call in calls.items():
        try:
            call()
            results[name] = "returned"
        except RuntimeError as e:
            results[name] = str(e)
    return results
