"""Polling, ports and small helpers."""

import atexit
import errno
import fcntl
import os
import random
import resource
import socket
import threading
import time


def wait_until(predicate, timeout=60, interval=0.05, condition=None, what=None, seen=None):
    """Polls `predicate` until it is true; TimeoutError after `timeout` s,
    naming `what` was awaited and, from the callable `seen`, what was seen
    last. With a condition variable, waits on it between polls instead."""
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
    message = "timed out after %g s waiting for %s" % (
        timeout, what or getattr(predicate, "__name__", "condition"))
    if seen is not None:
        try:
            last = seen()
        except Exception as e:  # the report must not hide the time-out
            last = "(unreadable: %s)" % e
        message += "; last seen: %s" % shorten(str(last))
    raise TimeoutError(message)


def background(call):
    """Runs call on a thread; the outcome dict gets "result", "error" (the
    RPC error's code and message) or "lost" (the connection failed)."""
    from .node import RPCError
    outcome = {}

    def run():
        try:
            outcome["result"] = call()
        except RPCError as e:
            outcome["error"] = (e.code, e.error["message"])
        except OSError as e:
            outcome["lost"] = str(e)

    worker = threading.Thread(target=run)
    worker.start()
    return worker, outcome


def open_fifo_writer(path, timeout=30, what="the reader to open the fifo", missing_ok=False):
    """The write end of the fifo at path, once a reader has opened it; a
    reader that never does fails the wait instead of hanging the test. With
    missing_ok, a fifo not there yet is waited for too."""
    found = {}
    waiting = (errno.ENXIO, errno.ENOENT) if missing_ok else (errno.ENXIO,)

    def reading():
        try:
            found["fd"] = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
            return True
        except OSError as e:
            if e.errno not in waiting:
                raise
            return False
    wait_until(reading, timeout, what=what)
    return found["fd"]


def release_fifo(path, data, timeout=30):
    """Writes data to the fifo at path once its reader is there, and closes it."""
    fd = open_fifo_writer(path, timeout)
    try:
        os.write(fd, data)
    finally:
        os.close(fd)


class Hold:
    """A test-only pause of a node started with -test=hold, at a named point
    of its code: while armed, the first thread to reach the point waits
    there. wait() returns once one does, release() lets it go; leaving the
    context disarms a hold no thread took and lets go of one still held.

        with Hold(node.chain_dir, "point") as hold:
            call_in_a_thread()
            hold.wait()
            ...  # the window is open
            hold.release()
    """

    def __init__(self, directory, point):
        self.armed = os.path.join(directory, "hold_" + point)
        self.held = self.armed + ".held"
        self.fd = None
        # Once let go the thread removes the held fifo; a node killed while
        # held leaves it behind, with no thread to let go.
        self.let_go = False

    def __enter__(self):
        os.mkfifo(self.armed, 0o600)
        return self

    def wait(self, timeout=60):
        # The held name appears when a thread claims the point.
        self.fd = open_fifo_writer(self.held, timeout, what="a thread at " + os.path.basename(self.armed),
                                   missing_ok=True)

    def release(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None
            self.let_go = True

    def __exit__(self, *exc):
        try:
            os.unlink(self.armed)
        except FileNotFoundError:
            # Taken: the thread waits until a writer has come and gone.
            if self.fd is None and not self.let_go and os.path.exists(self.held):
                self.wait()
        self.release()
        return False


def shorten(text, limit=600):
    """`text` cut to `limit` characters, its end kept, for a failure report."""
    return text if len(text) <= limit else "...%s" % text[-limit:]


def _ephemeral_low():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


# The claims' directory, shared with the C++ tests (test/lib/ports.h): the
# same for every tree and run of this user, so that the tests of two trees
# running at once never pick the same port.
_PORT_DIR = "/tmp/veltrix-test-ports-%d" % os.getuid()
_claims = []
_claims_pid = os.getpid()
_claims_lock = threading.Lock()
_swept = False


def _claim(port):
    """Claims `port` for this process among every test of the machine, C++
    and Python: an flock on a file named after it, held while the process
    lives. A test picks its ports long before its node binds them, and two
    tests picking the same one made the later node fail to start."""
    path = os.path.join(_PORT_DIR, str(port))
    try:
        os.mkdir(_PORT_DIR, 0o700)
    except FileExistsError:
        pass
    with _claims_lock:
        if not _swept:
            _sweep()
        if any(held == path for held, _ in _claims):
            return False
        for _ in range(3):
            fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError:
                os.close(fd)
                return False
            # Released (unlinked) between the open and the lock: retry.
            try:
                same = os.path.samestat(os.fstat(fd), os.stat(path))
            except FileNotFoundError:
                same = False
            if same:
                if not _claims:
                    atexit.register(_release)
                _claims.append((path, fd))
                return True
            os.close(fd)
    return False


def _sweep():
    """Removes the files of claims whose process is gone: a file this process
    can lock is nobody's."""
    global _swept
    _swept = True
    for name in os.listdir(_PORT_DIR):
        path = os.path.join(_PORT_DIR, name)
        try:
            fd = os.open(path, os.O_RDWR | os.O_CLOEXEC)
        except OSError:
            continue
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            if os.path.samestat(os.fstat(fd), os.stat(path)):
                os.unlink(path)
        except OSError:
            pass
        finally:
            os.close(fd)


def _release():
    # A forked child shares the locks but not the claims.
    if os.getpid() != _claims_pid:
        return
    for path, fd in _claims:
        try:
            os.unlink(path)
        except OSError:
            pass
        os.close(fd)
    _claims.clear()


# The ports from 1024 on that the node warns about when it binds one
# (IsBadPort, src/netbase.cpp; test/lib/ports.h keeps the same list): the GUI
# shows that warning in a box that holds its start-up until it is closed.
BAD_PORTS = frozenset((1719, 1720, 1723, 2049, 3306, 3389, 3659, 4045, 5060, 5061, 5432, 5900, 6000, 6566, 6665,
                       6666, 6667, 6668, 6669, 6697, 10080, 27017))


def free_port():
    """A loopback TCP port nobody is bound to now, claimed for this process
    so that no other test takes it, and below the kernel's ephemeral range,
    so that no outgoing connection or socket bound to port 0 is given it."""
    low = max(1024, min(_ephemeral_low(), 65536) - 12000)
    high = low + 11000
    for _ in range(2000):
        port = random.randrange(low, high)
        if port in BAD_PORTS or not _claim(port):
            continue
        # Claimed, but something outside the scheme may sit on it: the claim
        # stays, so nothing here tries it again.
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
        return port
    raise RuntimeError("no port could be claimed between %d and %d" % (low, high))


# Under the sanitizers a program reserves terabytes of address space for its
# shadow memory as it starts, so a cap on it would only keep the program from
# starting; there the ordinary tree alone checks the memory bounds.
SANITIZED = os.environ.get("VELTRIX_SANITIZED") == "1"


def address_space_limit(limit):
    """A preexec_fn capping a child's address space at `limit` bytes; None
    under the sanitizers."""
    if SANITIZED:
        return None

    def apply():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    return apply


def size_of(path):
    """The file's size, None while there is none."""
    try:
        return os.path.getsize(path)
    except FileNotFoundError:
        return None


def open_descriptor(pid, path):
    """The process's descriptor open on path, None while none is."""
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            if os.readlink("/proc/%d/fd/%s" % (pid, fd)) == path:
                return fd
    except (FileNotFoundError, ProcessLookupError):
        pass
    return None


def read_offset(pid, path):
    """The offset of the process's descriptor open on path, 0 while none is."""
    fd = open_descriptor(pid, path)
    try:
        if fd is not None:
            with open("/proc/%d/fdinfo/%s" % (pid, fd)) as f:
                return int(f.readline().split()[1])
    except (FileNotFoundError, ProcessLookupError):
        pass
    return 0
