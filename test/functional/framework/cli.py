"""Runs the built veltrix-cli against a node (or any port) and returns what
it did: exit status, standard output and standard error."""

import os
import pty
import re
import select
import signal
import subprocess
import termios
import time


def cli_path():
    path = os.environ.get("VELTRIX_CLI")
    if not path:
        daemon = os.environ.get("VELTRIXD")
        if not daemon:
            raise RuntimeError("neither VELTRIX_CLI nor VELTRIXD is set")
        path = os.path.join(os.path.dirname(daemon), "veltrix-cli")
    return path


CLIENT_SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "src", "rpc", "client.cpp")


def conversion_table():
    """The client's conversion rows (method, index, name, format), read from its source."""
    with open(CLIENT_SOURCE) as f:
        return [(m, int(i), n, fmt) for m, i, n, fmt in
                re.findall(r'\{"(\w+)", (\d+), "(\w+)", RPCArgFormat::(\w+)\}', f.read())]


def check_conversions(rpc):
    """Checks the table against the node's `help "dump_all_command_conversions"`:
    each row names a registered command's argument at that position, every
    non-string argument has a Json or JsonOrString row, every String row is a
    string argument and every Json row (but echojson's) a non-string one. Returns the table's commands the node does not register."""
    table = conversion_table()
    server = {(m, i, n): is_str for m, i, n, is_str in rpc.help("dump_all_command_conversions")}
    commands = {m for m, _, _ in server}
    for method, index, name, fmt in table:
        if method not in commands:
            continue
        key = (method, index, name)
        assert key in server, "no server argument %r" % (key,)
        if fmt == "String":
            assert server[key], "String row for a non-string argument %r" % (key,)
        # A Json row on a string argument would refuse a plain word; echojson
        # alone takes strings and means JSON.
        if fmt == "Json" and method != "echojson":
            assert not server[key], "Json row for a string argument %r" % (key,)
    formats = {(m, i, n): fmt for m, i, n, fmt in table}
    for key, is_str in server.items():
        if not is_str:
            assert formats.get(key) in ("Json", "JsonOrString"), "non-string argument %r lacks a JSON row" % (key,)
    return sorted({m for m, _, _, _ in table if m not in commands})


class CLIResult:
    def __init__(self, code, out, err):
        self.code = code
        self.out = out
        self.err = err

    def __iter__(self):
        return iter((self.code, self.out, self.err))

    def __repr__(self):
        return "CLIResult(code=%r, out=%r, err=%r)" % (self.code, self.out[:500], self.err[:500])


class CLI:
    """veltrix-cli bound to a node's -datadir and -rpcport (either may be
    left out to test the defaults)."""

    def __init__(self, datadir=None, rpcport=None, chain="-regtest"):
        self.binary = cli_path()
        self.base = []
        if chain:
            self.base.append(chain)
        if datadir:
            self.base.append("-datadir=" + datadir)
        if rpcport:
            self.base.append("-rpcport=%d" % rpcport)

    @classmethod
    def for_node(cls, node):
        return cls(node.datadir, node.rpc_port)

    def argv(self, args, bare=False):
        return [self.binary] + ([] if bare else self.base) + list(args)

    def run(self, *args, stdin=None, env=None, bare=False, timeout=60):
        """Runs to the end; `stdin` is text piped in (None: empty input)."""
        proc = subprocess.run(self.argv(args, bare), input=(stdin or "").encode(), capture_output=True,
                              env=env, timeout=timeout)
        return CLIResult(proc.returncode, proc.stdout.decode(errors="replace"), proc.stderr.decode(errors="replace"))

    def start(self, *args, env=None, bare=False, **popen):
        """Starts without waiting; the caller collects with finish().
        `popen` passes preexec_fn and the like on."""
        return subprocess.Popen(self.argv(args, bare), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=env, **popen)

    @staticmethod
    def finish(proc, timeout=60):
        out, err = proc.communicate(timeout=timeout)
        return CLIResult(proc.returncode, out.decode(errors="replace"), err.decode(errors="replace"))

    def spawn_pty(self, *args, env=None, bare=False, stdout_tty=False):
        """Starts with standard input (and with stdout_tty also standard
        output) on a new pseudo-terminal; standard error is a pipe."""
        return PtyRun(self.argv(args, bare), env, stdout_tty)


class PtyRun:
    def __init__(self, argv, env, stdout_tty):
        self.master, slave = pty.openpty()
        self.proc = subprocess.Popen(argv, stdin=slave, stdout=slave if stdout_tty else subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env, start_new_session=True)
        self.slave = slave
        self._err = b""
        self._term = b""

    def echo_on(self):
        """Whether the terminal echoes now, as the next shell would see it."""
        return bool(termios.tcgetattr(self.slave)[3] & termios.ECHO)

    def wait_for_stderr(self, text, timeout=30):
        deadline = time.monotonic() + timeout
        while text.encode() not in self._err:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("%r not on standard error: %r" % (text, self._err))
            ready, _, _ = select.select([self.proc.stderr], [], [], left)
            if ready:
                chunk = os.read(self.proc.stderr.fileno(), 4096)
                if not chunk:
                    raise AssertionError("standard error closed before %r: %r" % (text, self._err))
                self._err += chunk

    def wait_until(self, predicate, what, timeout=30):
        deadline = time.monotonic() + timeout
        while not predicate():
            if time.monotonic() > deadline:
                raise AssertionError("timed out after %g s waiting for %s; the terminal shows %r, standard error %r"
                                     % (timeout, what, self.terminal_output()[-300:], self._err[-300:]))
            time.sleep(0.02)

    def type(self, text):
        os.write(self.master, text.encode())

    def terminal_output(self):
        """What the program (and the terminal's echo) wrote to the terminal."""
        while True:
            ready, _, _ = select.select([self.master], [], [], 0)
            if not ready:
                break
            try:
                chunk = os.read(self.master, 4096)
            except OSError:
                break
            if not chunk:
                break
            self._term += chunk
        return self._term.decode(errors="replace")

    def signal(self, sig=signal.SIGINT):
        self.proc.send_signal(sig)

    def finish(self, timeout=60):
        out, err = self.proc.communicate(timeout=timeout)
        self.terminal_output()
        return CLIResult(self.proc.returncode, (out or b"").decode(errors="replace"),
                         (self._err + (err or b"")).decode(errors="replace"))

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass
