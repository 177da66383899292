"""The process's edges: a script whose daemon threads are inside a call that released the
interpreter lock when the main thread ends exits cleanly, and a process restricted to a few CPUs
gets a pool of that many threads and no warning on stderr."""

import concurrent.futures
import os
import subprocess
import sys

import numpy as np
import pytest

from corvelin._corvelin_rs import PyAtomDatabase

N_MOLECULES = 64
N_ATOMS = 3000
RUNS = 6  # runs of each script: the threads are caught at a different point in each
TIMEOUT = 60.0  # a run takes about a second; one still running after this hangs

# Daemon threads call `call` for ever while the main thread sleeps and then returns.
EXIT_SCRIPT = r"""
import sys, threading, time
import numpy as np
from corvelin._corvelin_rs import PyAtomDatabase

path, call, threads = sys.argv[1], sys.argv[2], int(sys.argv[3])
request = list(range({n}))
if call == "add_arrays_batch":  # one database a thread: one writer per database object
    dbs = [PyAtomDatabase(f"{path}.{t}", overwrite=True) for t in range(threads)]
    positions = np.zeros((16, {atoms}, 3), np.float32)
    numbers = np.ones((16, {atoms}), np.uint8)
else:
    db = PyAtomDatabase.open(path)


class SlowIndex:
    # An index whose conversion runs Python code that lets other threads run.
    def __init__(self, i):
        self.i = i

    def __index__(self):
        time.sleep(0.0005)
        return self.i


class DroppedIndex:
    # An index made afresh for one read: the call drops the last reference to it, and its
    # __del__ runs Python code that lets other threads run.
    def __init__(self, i):
        self.i = i

    def __index__(self):
        return self.i

    def __del__(self):
        time.sleep(0.0005)


class FreshItems:
    # A sequence that is not a list or tuple, so the call reads it into a tuple of its own; its
    # items are made as they are read.
    def __len__(self):
        return len(request)

    def __getitem__(self, i):
        return DroppedIndex(request[i])


def append(t):
    dbs[t].add_arrays_batch(positions, numbers)
    if len(dbs[t]) >= 16 * 8:  # a new file every 8 calls: the disk holds little
        dbs[t] = PyAtomDatabase(f"{path}.{t}", overwrite=True)


calls = {
    "add_arrays_batch": append,
    "get_molecules_flat": lambda t: db.get_molecules_flat(request),
    "get_molecules": lambda t: db.get_molecules(request),
    "getitem": lambda t: [db[i] for i in request],
    "mixed": lambda t: [calls["get_molecules_flat"], calls["get_molecules"],
                        calls["getitem"]][t % 3](t),
    "python_index": lambda t: db.get_molecules_flat([SlowIndex(i) for i in request]),
    "python_del": lambda t: db.get_molecules_flat(FreshItems()),
}


def loop(t):
    while True:
        calls[call](t)


for t in range(threads):
    threading.Thread(target=loop, args=(t,), daemon=True).start()
time.sleep(0.4)
""".replace("{n}", str(N_MOLECULES)).replace("{atoms}", str(N_ATOMS))


@pytest.fixture(scope="module")
def big_file(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("edges") / "big.cvl")
    rng = np.random.default_rng(7)
    db = PyAtomDatabase(path)
    db.add_arrays_batch(rng.normal(size=(N_MOLECULES, N_ATOMS, 3)).astype(np.float32),
                        rng.integers(1, 90, (N_MOLECULES, N_ATOMS), dtype=np.uint8),
                        energy=rng.normal(size=N_MOLECULES))
    db.flush()
    del db
    return path


def run_script(script, args, env=None):
    return subprocess.run([sys.executable, "-c", script, *args], capture_output=True, text=True,
                          timeout=TIMEOUT, env=dict(os.environ) if env is None else env)


@pytest.mark.parametrize("call, threads", [
    ("get_molecules_flat", 1),
    ("get_molecules", 1),
    ("getitem", 1),
    ("mixed", 6),
    ("python_index", 4),  # ended inside Python code that the call runs
    ("python_del", 4),  # ended inside a __del__ that dropping one of our references runs
    ("add_arrays_batch", 2),
])
def test_exit_while_daemon_threads_release_the_lock(big_file, tmp_path, call, threads):
    def run(i):
        path = str(tmp_path / f"w{i}.cvl") if call == "add_arrays_batch" else big_file
        return run_script(EXIT_SCRIPT, [path, call, str(threads)])

    with concurrent.futures.ThreadPoolExecutor(3) as pool:
        results = list(pool.map(run, range(RUNS)))
    for r in results:
        assert (r.returncode, r.stderr) == (0, ""), f"{call}: {r.stderr[-2000:]}"


# Restricts the process to the CPUs given, then reads in parallel; prints how many threads the
# reads started.
AFFINITY_SCRIPT = r"""
import os, sys
os.sched_setaffinity(0, [int(c) for c in sys.argv[2].split(",")])
import numpy  # whatever threads it starts, before the count
from corvelin._corvelin_rs import PyAtomDatabase
db = PyAtomDatabase.open(sys.argv[1])
before = len(os.listdir("/proc/self/task"))
request = list(range(64)) * 20
for _ in range(3):
    db.get_molecules(request)
    db.get_molecules_flat(request)
print(len(os.listdir("/proc/self/task")) - before)
"""


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="no affinity masks")
@pytest.mark.parametrize("n_cpus, num_threads, most_new_threads", [
    (1, None, 0),  # a pool of one thread runs on the calling thread
    (2, None, 1),
    (1, "3", 2),  # a size asked for above the mask is met, without a warning
])
def test_pool_fits_the_affinity_mask(big_file, n_cpus, num_threads, most_new_threads):
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < n_cpus:
        pytest.skip(f"the test process may use {len(cpus)} CPUs")
    env = {k: v for k, v in os.environ.items() if not k.startswith("RAYON_")}
    if num_threads is not None:
        env["RAYON_NUM_THREADS"] = num_threads
    r = run_script(AFFINITY_SCRIPT, [big_file, ",".join(map(str, cpus[:n_cpus]))], env)
    assert (r.returncode, r.stderr) == (0, "")
    assert 0 <= int(r.stdout) <= most_new_threads
