"""The device tests serve or use the factory channel "TavikFC", a name the library fixes: each holds the same
lock as the C++ tests that do (FixedNamesLock in tests/support: the folder of the shared-memory names), so that other
test runs that see the same names never meet their server or remove their objects. Held for the whole module: module
fixtures use the channel."""
import fcntl
import os

import pytest


@pytest.fixture(autouse=True, scope="module")
def fixed_names_lock(request):
    if not request.module.__name__.startswith("test_device"):
        yield
        return
    folder = os.open("/dev/shm", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        fcntl.flock(folder, fcntl.LOCK_EX)
        yield
    finally:
        os.close(folder)
