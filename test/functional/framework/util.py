"""Polling, ports and small helpers."""

import random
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


def _ephemeral_low():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def free_port():
    """A loopback TCP port nobody is bound to now, taken below the kernel's
    ephemeral range: a port the kernel handed out for binding to 0 can be
    handed to an outgoing connection before the node binds it."""
    low = max(1024, min(_ephemeral_low(), 65536) - 12000)
    high = low + 11000
    for _ in range(200):
        port = random.randrange(low, high)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free port between %d and %d" % (low, high))
