"""Launching veltrixd processes and talking to them over RPC and REST."""

import base64
import http.client
import json
import os
import shutil
import signal
import subprocess
import time
import urllib.parse

from .util import free_port, wait_until

RPC_IN_WARMUP = -28


class RPCError(Exception):
    def __init__(self, error, http_status=None):
        super().__init__("%s (%s)" % (error.get("message"), error.get("code")))
        self.error = error
        self.code = error.get("code")
        self.http_status = http_status


def outcome(call):
    """The answer of call: its result, or the RPC error's (code, message)."""
    try:
        return call()
    except RPCError as e:
        return (e.code, e.error["message"])


def wallet_path(name):
    """"/wallet/" and the name with every byte outside A-Z a-z 0-9 - . _ ~
    escaped, so a blank is %20 and a slash %2F."""
    return "/wallet/" + urllib.parse.quote(name, safe="")


class RPCClient:
    """JSON-RPC over HTTP with the cookie of a data directory, or with a
    user name and password (rpcauth)."""

    def __init__(self, port, cookie_path=None, user=None, password=None, host="127.0.0.1", timeout=60):
        self.host = host
        self.port = port
        self.cookie_path = cookie_path
        self.user = user
        self.password = password
        self.timeout = timeout
        self.path = "/"
        self._id = 0

    def _auth(self):
        if self.user is not None:
            cred = "%s:%s" % (self.user, self.password)
        else:
            with open(self.cookie_path) as f:
                cred = f.read().strip()
        return "Basic " + base64.b64encode(cred.encode()).decode()

    def post(self, path, body):
        """(HTTP status, reply bytes) of one POST of `body` (text) to `path`,
        sent as written."""
        conn = http.client.HTTPConnection(self.host, self.port, timeout=self.timeout)
        try:
            conn.request("POST", path, body, {"Authorization": self._auth(), "Content-Type": "application/json"})
            resp = conn.getresponse()
            return resp.status, resp.read()
        finally:
            conn.close()

    def _send(self, path, method, params):
        self._id += 1
        body = json.dumps({"jsonrpc": "2.0", "id": self._id, "method": method, "params": params})
        status, raw = self.post(path, body)
        if status == 401:
            raise RPCError({"code": None, "message": "unauthorized"}, 401)
        reply = json.loads(raw)
        if reply.get("error"):
            raise RPCError(reply["error"], status)
        return reply.get("result")

    def call(self, method, *params):
        return self._send(self.path, method, list(params))

    def call_named(self, method, **params):
        return self._send(self.path, method, params)

    def call_path(self, path, method, *params):
        """A positional call posted to `path` exactly as given (no escaping):
        "/wallet/", "/wallet", "/wallet/a%2fb", a path with a query."""
        return self._send(path, method, list(params))

    def wallet(self, name):
        """A client of the endpoint of wallet `name` (text or bytes): every
        byte outside the unreserved characters is percent-escaped."""
        client = RPCClient(self.port, self.cookie_path, self.user, self.password, self.host, self.timeout)
        client.path = wallet_path(name)
        return client

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        return lambda *params: self.call(name, *params)


class RESTClient:
    def __init__(self, port, host="127.0.0.1", timeout=30):
        self.host = host
        self.port = port
        self.timeout = timeout

    def get(self, path):
        """(HTTP status, body bytes) for a GET of `path`."""
        conn = http.client.HTTPConnection(self.host, self.port, timeout=self.timeout)
        try:
            conn.request("GET", path)
            resp = conn.getresponse()
            return resp.status, resp.read()
        finally:
            conn.close()

    def get_json(self, path):
        status, body = self.get(path)
        if status != 200:
            raise RuntimeError("REST %s answered %d: %r" % (path, status, body[:200]))
        return json.loads(body)


def daemon_path():
    path = os.environ.get("VELTRIXD")
    if not path:
        raise RuntimeError("VELTRIXD is not set")
    return path


class Node:
    """One veltrixd process on its own data directory and loopback ports."""

    def __init__(self, index, root, extra_args=(), binary=None):
        self.index = index
        self.datadir = os.path.join(root, "node%d" % index)
        os.makedirs(self.datadir, exist_ok=True)
        self.binary = binary or daemon_path()
        self.p2p_port = free_port()
        self.rpc_port = free_port()
        self.extra_args = list(extra_args)
        self.process = None
        self.stdout = None
        self.stderr = None
        self._out_files = None
        self.rpc = RPCClient(self.rpc_port, cookie_path=self.cookie_path)
        self.rest = RESTClient(self.rpc_port)

    def wallet(self, name):
        """An RPC client of this node's endpoint "/wallet/<name>"."""
        return self.rpc.wallet(name)

    # -- paths --------------------------------------------------------------
    @property
    def chain_dir(self):
        return os.path.join(self.datadir, "regtest")

    @property
    def debug_log(self):
        return os.path.join(self.chain_dir, "debug.log")

    @property
    def cookie_path(self):
        return os.path.join(self.chain_dir, ".cookie")

    def path(self, *parts):
        return os.path.join(self.chain_dir, *parts)

    def base_args(self):
        return ["-regtest", "-datadir=" + self.datadir, "-port=%d" % self.p2p_port, "-rpcport=%d" % self.rpc_port,
                "-bind=127.0.0.1:%d" % self.p2p_port, "-rpcbind=127.0.0.1", "-rpcallowip=127.0.0.1",
                "-listenonion=0", "-dnsseed=0", "-fixedseeds=0", "-discover=0", "-natpmp=0", "-rpcdoccheck",
                "-printtoconsole=0", "-debug=net"]

    # -- life cycle -----------------------------------------------------------
    def start(self, extra_args=(), replace_args=False, env=None):
        args = ([] if replace_args else self.base_args() + self.extra_args) + list(extra_args)
        # A killed run leaves its cookie behind; read before the new one is
        # written, it would be refused as a wrong password.
        if not self.running() and os.path.exists(self.cookie_path):
            os.remove(self.cookie_path)
        n = getattr(self, "_runs", 0)
        self._runs = n + 1
        out = open(os.path.join(self.datadir, "stdout.%d" % n), "w+b")
        err = open(os.path.join(self.datadir, "stderr.%d" % n), "w+b")
        self._out_files = (out, err)
        self.process = subprocess.Popen([self.binary] + args, stdout=out, stderr=err, env=env,
                                        stdin=subprocess.DEVNULL)
        return self

    def running(self):
        return self.process is not None and self.process.poll() is None

    def wait_for_rpc(self, timeout=60):
        """Polls until RPC answers, through the -28 warm-up."""
        last = {"answer": "nothing yet"}

        def ready():
            if not self.running():
                raise RuntimeError("veltrixd exited with %s during start-up:\n%s" % (self.process.returncode, self.read_stderr()))
            try:
                self.rpc.uptime()
                return True
            except RPCError as e:
                if e.code == RPC_IN_WARMUP:
                    last["answer"] = "warm-up: %s" % e
                    return False
                raise
            except (OSError, http.client.HTTPException, json.JSONDecodeError) as e:
                last["answer"] = "%s: %s" % (type(e).__name__, e)
                return False
        wait_until(ready, timeout, what="RPC of node %d" % self.index,
                   seen=lambda: "%s; log ends %r" % (last["answer"], self.read_log()[-300:]))
        return self

    def wait_for_log(self, text, timeout=60, start=0):
        """Polls debug.log until `text` appears after byte `start`."""
        def seen():
            return text in self.read_log(start)
        wait_until(seen, timeout, what="%r in node %d's log" % (text, self.index),
                   seen=lambda: "the log ends %r" % self.read_log(start)[-300:])

    def wait_for_exit(self, timeout=60):
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            raise TimeoutError("node %d did not exit within %s s" % (self.index, timeout))
        finally:
            self._close_outputs()

    def stop(self, how="rpc", timeout=60):
        """Stops the node with `stop`, SIGINT, SIGTERM or SIGKILL; returns the
        exit status (the negative signal number for SIGKILL)."""
        if how == "rpc":
            self.rpc.stop()
        else:
            sig = {"sigint": signal.SIGINT, "sigterm": signal.SIGTERM, "sigkill": signal.SIGKILL}[how]
            self.process.send_signal(sig)
        return self.wait_for_exit(timeout)

    def kill(self):
        if self.running():
            self.process.kill()
            self.process.wait()
        self._close_outputs()

    def _close_outputs(self):
        if self._out_files:
            for f in self._out_files:
                f.close()
            self._out_files = None

    def run(self, extra_args=(), replace_args=False, timeout=60, env=None):
        """Runs the daemon to its end: (exit status, stdout, stderr)."""
        self.start(extra_args, replace_args, env)
        code = self.wait_for_exit(timeout)
        return code, self.read_stdout(), self.read_stderr()

    # -- outputs --------------------------------------------------------------
    def _read(self, name):
        n = getattr(self, "_runs", 1) - 1
        try:
            with open(os.path.join(self.datadir, "%s.%d" % (name, n)), "rb") as f:
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def read_stdout(self):
        return self._read("stdout")

    def read_stderr(self):
        return self._read("stderr")

    def read_log(self, start=0):
        try:
            with open(self.debug_log, "rb") as f:
                f.seek(start)
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def thread_stacks(self):
        """Every thread's stack of the running process, for a report on a
        call that never answered; empty when gdb is missing or it fails."""
        if not self.running() or not shutil.which("gdb"):
            return ""
        try:
            return subprocess.run(["gdb", "-p", str(self.process.pid), "-batch", "-nx", "-ex", "thread apply all bt"],
                                  stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120).stdout
        except (OSError, subprocess.TimeoutExpired):
            return ""

    def log_size(self):
        try:
            return os.path.getsize(self.debug_log)
        except FileNotFoundError:
            return 0


def call_named(client, method, **params):
    """A JSON-RPC call of `client` (an RPCClient) with named parameters."""
    body = {"jsonrpc": "2.0", "id": 0, "method": method, "params": params}
    conn = http.client.HTTPConnection(client.host, client.port, timeout=client.timeout)
    try:
        conn.request("POST", "/", json.dumps(body), {"Authorization": client._auth(), "Content-Type": "application/json"})
        reply = json.loads(conn.getresponse().read())
    finally:
        conn.close()
    if reply.get("error"):
        raise RPCError(reply["error"])
    return reply.get("result")
