"""Polling, ports and small helpers."""

import socket
import time


def wait_until(predicate, timeout=60, interval=0.05, condition=None, what=None):
    """Polls `predicate` until it is true; TimeoutError after `timeout` s.
    With a condition variable, waits on it between polls instead."""
    deadline = time.monotonic() + timeout
    while True:
        if condition is not None:
            with condition:
                if predicate():
                    return
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                condition.wait(min(left, 0.5))
            continue
        if predicate():
            return
        if time.monotonic() >= deadline:
            break
        time.sleep(interval)
    raise TimeoutError("timed out waiting for %s" % (what or getattr(predicate, "__name__", "condition")))


def free_port():
    """A loopback TCP port nobody is bound to now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
