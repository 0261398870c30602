"""wemd's process as /proc shows it (resident memory, threads, CPU time), a
thread that samples something at an interval, and the figure lines of a
report: what table_reads.py and large_reads.py share."""

import os
import threading

# Often enough to catch a peak of resident memory or threads that lasts a
# moment.
PEAK_INTERVAL_S = 0.02


def status_number(pid, name):
    """The number of a line of /proc/PID/status (kB for the Vm* lines)."""
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    raise RuntimeError("no %s for pid %d" % (name, pid))


def status_bytes(pid, name):
    """A memory line of /proc/PID/status (VmRSS, VmHWM) in bytes."""
    return status_number(pid, name) * 1024


def cpu_seconds(pid):
    """User and system time of the process so far."""
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def mib(n):
    return n / 1048576


def figure(name, value):
    """One machine-readable line per figure, beside the human ones:
    bench/check.sh reads only these and compares each with its target in
    bench/README.md."""
    print("figure %s %.6g" % (name, value), flush=True)


class Sampler(threading.Thread):
    """Calls `sample` every `interval` seconds until stopped."""

    def __init__(self, interval, sample):
        super().__init__(daemon=True)
        self.interval, self.sample, self.stopped = interval, sample, threading.Event()
        self.start()

    def run(self):
        while not self.stopped.is_set():
            self.sample()
            self.stopped.wait(self.interval)

    def stop(self):
        self.stopped.set()
        self.join()


class Peaks:
    """wemd's peak resident memory and thread count from now on: the kernel's
    own peak (VmHWM, reset here) and samples every PEAK_INTERVAL_S."""

    def __init__(self, pid):
        self.pid, self.rss, self.threads = pid, 0, 0
        # What came before (the fill, an earlier load) is forgotten.
        with open("/proc/%d/clear_refs" % pid, "w") as refs:
            refs.write("5")
        self.sampler = Sampler(PEAK_INTERVAL_S, self.sample)

    def sample(self):
        self.rss = max(self.rss, status_bytes(self.pid, "VmRSS"))
        self.threads = max(self.threads, status_number(self.pid, "Threads"))

    def stop(self):
        """(peak resident bytes, peak threads) up to now; stops sampling."""
        self.sampler.stop()
        self.sample()
        return max(self.rss, status_bytes(self.pid, "VmHWM")), self.threads
