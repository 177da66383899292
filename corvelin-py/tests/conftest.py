"""Shared fixtures for the extension module's tests."""

import os
import subprocess
import sys
import textwrap
import threading

import pytest


def run_python(code: str) -> subprocess.CompletedProcess:
    """Runs `code` in a fresh interpreter with the test's import path."""
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=dict(os.environ),
        timeout=120,
    )


@pytest.fixture
def python_subprocess():
    return run_python


def run_in_threads(count: int, body) -> list:
    """Runs body(t) on `count` threads at once, t = 0 .. count - 1; returns what they raised."""
    failures = []

    def run(t):
        try:
            body(t)
        except Exception as e:  # reported by the caller
            failures.append(e)

    threads = [threading.Thread(target=run, args=(t,)) for t in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return failures


@pytest.fixture
def in_threads():
    return run_in_threads
