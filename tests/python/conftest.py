"""The device tests serve or use the factory channel "TavikFC", a name the library fixes: each holds the same
machine-wide file lock as the C++ tests that do (MachineWideLock in tests/support), so that other test runs on the
machine never meet their server or remove their objects. Held for the whole module: module fixtures use the channel."""
import fcntl
import os

import pytest


@pytest.fixture(autouse=True, scope="module")
def fixed_names_lock(request):
    if not request.module.__name__.startswith("test_device"):
        yield
        return
    with open("/tmp/kel-test-TavikFC.lock", "a") as lock:
        try:
            os.fchmod(lock.fileno(), 0o666)
        except OSError:
            pass
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield
