"""Cost per snapshot of `WemSource.capture_batch_json` next to `json.dumps` of the same state.

A training loop serialises its state with `json.dumps` anyway; handing the serialised text to
the source should cost less than that. Both are measured in the same run, on a state whose
`json.dumps` text is about 2 KiB, for batches of 1 and of 64 snapshots (the source's buffer at
its defaults, so eviction is part of the steady state).

Run by hand against an optimised module, for example:
  cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DWEM_TESTS=OFF
  ninja -C build-bench _native
  PYTHONPATH=build-bench/python/package python3 bench/python/capture_bench.py
Options: --rounds N (default 7; the median round is reported), --seconds S per round (0.3).
"""

import argparse
import json
import random
import statistics
import time

from wem._native import WemSource

STATE_BYTES = 2048
BATCH_SIZES = (1, 64)
IDENTITY = {"project": "bench", "experiment": "capture", "run_id": "run_bench",
            "attempt_id": "attempt_0", "role": "trainer"}


def training_state(rng):
    """A plausible state: scalars, a metrics map and per-layer statistics, about 2 KiB."""
    state = {"step": 123456, "epoch": 7, "loss": 0.4182736451, "lr": 3e-4,
             "metrics": {"accuracy": 0.9132, "top5": 0.9871, "throughput": 1834.25},
             "phase": "train", "layers": []}
    i = 0
    while len(json.dumps(state)) < STATE_BYTES:
        state["layers"].append({"name": f"block{i}.conv", "grad_norm": rng.random(),
                                "weight_norm": rng.random() * 10, "frozen": False})
        i += 1
    state["layers"].pop()
    return state


def per_call_ns(call, seconds):
    """One round: calls `call` repeatedly for about `seconds`; returns ns per call."""
    calls = 0
    start = time.perf_counter_ns()
    deadline = start + int(seconds * 1e9)
    now = start
    while now < deadline:
        for _ in range(16):
            call()
        calls += 16
        now = time.perf_counter_ns()
    return (now - start) / calls


def measure(call, rounds, seconds):
    per_call_ns(call, seconds / 4)  # warm-up
    return statistics.median(per_call_ns(call, seconds) for _ in range(rounds))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--seconds", type=float, default=0.3)
    args = parser.parse_args()

    state = training_state(random.Random(7))
    state_text = json.dumps(state)
    event_text = '{"state":' + state_text + ',"axes":{"step":1}}'
    dumps_ns = measure(lambda: json.dumps(state), args.rounds, args.seconds)
    print(f"state: {len(state_text)} bytes as json.dumps writes it")
    print(f"json.dumps(state):             {dumps_ns:9.0f} ns per snapshot")

    results = {}
    for batch in BATCH_SIZES:
        source = WemSource(json.dumps(IDENTITY))
        payload = "[" + ",".join([event_text] * batch) + "]"
        ns = measure(lambda: source.capture_batch_json(payload), args.rounds, args.seconds) / batch
        results[batch] = ns
        stats = json.loads(source.stats_json())
        source.close()
        print(f"capture_batch_json, batch {batch:2d}: {ns:9.0f} ns per snapshot "
              f"({ns / dumps_ns:.2f} x json.dumps; {stats['dropped_snapshots']} evicted)")

    verdict = all(ns < dumps_ns for ns in results.values())
    print("target (capture < json.dumps for every batch size):", "met" if verdict else "NOT met")


if __name__ == "__main__":
    main()
