"""fork() at any moment, even while another thread's first parallel read starts the pool, leaves
a child that reads and exits (data-loader workers are forked that way)."""

import concurrent.futures
import os
import signal
import subprocess
import sys
import threading

import numpy as np

from corvelin._corvelin_rs import PyAtomDatabase, PyMolecule

N_MOLECULES = 64
TRIALS = 300
CONCURRENT = 12
# A trial takes well under a second; one still running after this is a hung process.
HANG_TIMEOUT = 30.0

# One fresh process: a thread makes the process's first parallel read while the main thread
# forks after a random short sleep; the child reads on its own and exits. Odd seeds read flat.
TRIAL = r"""
import os, random, sys, threading, time
import numpy as np
from corvelin._corvelin_rs import PyAtomDatabase

path, seed, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(seed)
request = list(range(n))
want = [float(i) for i in request]


def read(db):
    if seed % 2:
        flat = db.get_molecules_flat(request)
        return [float(e) for e in flat["energy"]]
    return [m.energy for m in db.get_molecules(request)]


db = PyAtomDatabase.open(path)
first = threading.Thread(target=read, args=(db,))
first.start()
time.sleep(rng.uniform(0.0, 0.003))
pid = os.fork()
if pid == 0:
    os._exit(0 if read(db) == want else 3)
first.join()
sys.exit(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
"""


def run_trial(path, seed, stop):
    """0 for a good trial, "hang" when it or its child outlived the timeout, None when skipped."""
    if stop.is_set():
        return None
    env = dict(os.environ, RAYON_NUM_THREADS="4")  # a pool with threads on any machine
    proc = subprocess.Popen(
        [sys.executable, "-c", TRIAL, path, str(seed), str(N_MOLECULES)],
        env=env,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        start_new_session=True,  # its own process group: the forked child is killed with it
    )
    try:
        _, err = proc.communicate(timeout=HANG_TIMEOUT)
    except subprocess.TimeoutExpired:
        stop.set()
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        return "hang"
    if proc.returncode != 0:
        stop.set()
        try:
            os.killpg(proc.pid, signal.SIGKILL)  # a child its failed parent left behind
        except ProcessLookupError:
            pass
        return f"exit {proc.returncode}: {err.decode(errors='replace')[-500:]}"
    return 0


def test_fork_during_the_first_parallel_read_never_hangs(tmp_path):
    path = str(tmp_path / "db.cvl")
    db = PyAtomDatabase(path)
    db.add_molecules(
        [
            PyMolecule(np.full((3, 3), i, np.float32), np.ones(3, np.uint8), energy=float(i))
            for i in range(N_MOLECULES)
        ]
    )
    db.flush()
    del db

    stop = threading.Event()
    with concurrent.futures.ThreadPoolExecutor(CONCURRENT) as executor:
        outcomes = list(executor.map(lambda s: run_trial(path, s, stop), range(TRIALS)))
    failures = [(seed, o) for seed, o in enumerate(outcomes) if o not in (0, None)]
    assert not failures, f"{len(failures)} failed trials, first ones: {failures[:3]}"
    assert outcomes.count(0) == TRIALS
