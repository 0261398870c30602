"""What the tests of `wem._native`'s classes share: waiting, counting the module's threads, exact
texts, JSON key order, capturing into a source, running a check in a forked child, and seeing
whether a call lets other Python threads run."""

import glob
import json
import os
import re
import sys
import threading
import time

# Thread names are read from Linux's /proc; elsewhere the thread checks are skipped.
HAVE_PROC = os.path.isdir("/proc/self/task")
# While a LockWitness watches, no thread is made to hand the interpreter lock over for longer
# than any test lasts.
UNFORCED_SWITCH_INTERVAL_S = 1000.0
# How many calls a LockWitness may need to see one that lets it run on a busy machine.
WITNESS_ATTEMPTS = 50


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


class LockWitness:
    """Sees whether a native call lets other Python threads run while it works, however busy the
    machine. Its thread notes the time and naps, over and over: it holds the interpreter lock only
    between naps. While it watches, the interpreter makes no thread hand the lock over, so a call
    that keeps the lock leaves no note at all between the caller's clock readings around it."""

    NAP_S = 0.0005

    def __enter__(self):
        self.notes = []
        self.running = True
        self.error = None
        self.interval = sys.getswitchinterval()
        sys.setswitchinterval(UNFORCED_SWITCH_INTERVAL_S)
        self.thread = threading.Thread(target=self.run)
        self.thread.start()
        return self

    def run(self):
        while self.running:
            self.notes.append(time.monotonic())
            time.sleep(self.NAP_S)

    def __exit__(self, *exc):
        self.running = False
        self.thread.join()
        sys.setswitchinterval(self.interval)

    def ran_throughout(self, call, attempts=WITNESS_ATTEMPTS):
        """Calls `call` until the witness ran in both halves of one call, at most `attempts`
        times; whether it did. What the last call raised is kept in `error`."""
        for _ in range(attempts):
            noted = len(self.notes)
            start = time.monotonic()
            try:
                call()
                self.error = None
            except Exception as e:  # examined by the caller
                self.error = e
            end = time.monotonic()
            middle = (start + end) / 2
            during = self.notes[noted:]
            if any(t < middle for t in during) and any(middle < t < end for t in during):
                return True
        return False
