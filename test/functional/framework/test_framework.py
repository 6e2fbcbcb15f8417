"""Base class of the functional tests: temporary directory, nodes, results."""

import argparse
import os
import shutil
import sys
import tempfile
import traceback

from .node import Node
from .p2p import P2PPeer, node_chain
from .util import wait_until

SKIP_EXIT = 77


class SkipTest(Exception):
    pass


class FunctionalTest:
    """Subclasses write run_test(). A failed test keeps its directory (data
    directories and debug.log files) and prints where it is."""

    def __init__(self):
        parser = argparse.ArgumentParser(description=self.__doc__)
        parser.add_argument("--tmpdir", help="root directory for the nodes (kept)")
        parser.add_argument("--keep", action="store_true", help="keep the directory after success")
        parser.add_argument("--veltrixd", help="the daemon (default: $VELTRIXD)")
        self.add_options(parser)
        self.options = parser.parse_args()
        if self.options.veltrixd:
            os.environ["VELTRIXD"] = self.options.veltrixd
        self.nodes = []
        self.peers = []
        self.root = None

    def add_options(self, parser):
        pass

    def run_test(self):
        raise NotImplementedError

    def log(self, msg):
        print("[%s] %s" % (type(self).__name__, msg), flush=True)

    def add_node(self, extra_args=()):
        node = Node(len(self.nodes), self.root, extra_args)
        self.nodes.append(node)
        return node

    def start_node(self, extra_args=(), **kw):
        return self.add_node(extra_args).start(**kw).wait_for_rpc()

    def start_signet_node(self):
        """A node on signet (no regtest-only commands), with RPC up."""
        from .node import RPCClient
        node = self.add_node()
        args = ["-signet", "-datadir=" + node.datadir, "-port=%d" % node.p2p_port, "-rpcport=%d" % node.rpc_port,
                "-bind=127.0.0.1:%d" % node.p2p_port, "-rpcbind=127.0.0.1", "-rpcallowip=127.0.0.1",
                "-listenonion=0", "-dnsseed=0", "-fixedseeds=0", "-discover=0", "-natpmp=0", "-connect=0",
                "-rpcdoccheck", "-printtoconsole=0"]
        node.rpc = RPCClient(node.rpc_port, cookie_path=os.path.join(node.datadir, "signet", ".cookie"))
        return node.start(args, replace_args=True).wait_for_rpc()

    def connect_peer(self, node, **kw):
        peer = P2PPeer(**{k: kw.pop(k) for k in ["services"] if k in kw})
        peer.connect(node.p2p_port, **kw)
        self.peers.append(peer)
        return peer

    def chain_of(self, node, timeout=30):
        return node_chain(node.p2p_port, timeout)

    def wait_for_height(self, node, height, timeout=120):
        """Polls until the node's chain has `height` blocks above genesis."""
        state = {}

        def reached():
            # A node that imports blocks does not answer getheaders: ask again.
            chain = self.chain_of(node, timeout=3)
            state["chain"] = chain
            return chain is not None and len(chain) >= height
        wait_until(reached, timeout, interval=0.2, what="node %d at height %d" % (node.index, height),
                   seen=lambda: "no answer to getheaders" if state.get("chain") is None
                   else "height %d" % len(state["chain"]))
        return state["chain"]

    def assert_rest(self, node):
        """Fails unless the node (started with -rest) serves REST."""
        try:
            status, _ = node.rest.get("/rest/blockhashbyheight/0.hex")
        except OSError as e:
            raise AssertionError("the node answers no REST: %s" % e)
        assert_equal(status, 200)

    def skip(self, why):
        raise SkipTest(why)

    def main(self):
        name = type(self).__name__
        if self.options.tmpdir:
            os.makedirs(self.options.tmpdir, exist_ok=True)
            self.root = tempfile.mkdtemp(prefix=name + "_", dir=self.options.tmpdir)
        else:
            self.root = tempfile.mkdtemp(prefix="veltrix_" + name + "_")
        status = 0
        try:
            self.run_test()
            self.log("passed")
        except SkipTest as e:
            self.log("skipped: %s" % e)
            status = SKIP_EXIT
        except BaseException:
            traceback.print_exc()
            status = 1
        finally:
            for peer in self.peers:
                peer.close()
            for node in self.nodes:
                node.kill()
        if status == 1:
            self._report_failure()
        elif not self.options.keep and not self.options.tmpdir:
            shutil.rmtree(self.root, ignore_errors=True)
        sys.exit(status)

    def _report_failure(self):
        print("FAILED; data directories kept in %s" % self.root, flush=True)
        for node in self.nodes:
            tail = node.read_log()[-4000:]
            print("---- node %d debug.log (tail) ----\n%s" % (node.index, tail))
            err = node.read_stderr()
            if err:
                print("---- node %d stderr ----\n%s" % (node.index, stderr_report(err)))


SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer", "runtime error:")


def stderr_report(err, tail=2000, limit=60000):
    """The end of a process's stderr, or, when a sanitizer reported, its
    report from the first line on: the frames that name the fault come
    first."""
    starts = [i for i in (err.find(mark) for mark in SANITIZER_MARKS) if i >= 0]
    if not starts:
        return err[-tail:]
    start = err.rfind("\n", 0, min(starts)) + 1
    return err[start:start + limit]


def assert_equal(a, b, msg=""):
    if a != b:
        raise AssertionError("%r != %r %s" % (a, b, msg))


def assert_in(needle, haystack, msg=""):
    if needle not in haystack:
        raise AssertionError("%r not found in %r %s" % (needle, haystack[-3000:] if isinstance(haystack, str) else haystack, msg))


def assert_not_in(needle, haystack, msg=""):
    if needle in haystack:
        raise AssertionError("%r unexpectedly found %s" % (needle, msg))


def assert_order(text, parts):
    """The parts appear in `text` in this order."""
    pos = 0
    for part in parts:
        found = text.find(part, pos)
        if found < 0:
            raise AssertionError("%r not found after offset %d (order %r)" % (part, pos, parts))
        pos = found + len(part)


def assert_rpc_error(code, message, fn, *args):
    """fn(*args) fails with this JSON-RPC code and a message that starts
    with `message` (None: any message); returns the message."""
    from .node import RPCError
    try:
        fn(*args)
    except RPCError as e:
        if e.code != code or (message is not None and not str(e.error.get("message", "")).startswith(message)):
            raise AssertionError("expected error (%s) %r, got (%s) %r" % (code, message, e.code, e.error.get("message")))
        return e.error.get("message")
    raise AssertionError("expected error (%s) %r, the call succeeded" % (code, message))


def node_state(node):
    """What an error case must leave alone: the tip and the mempool."""
    return node.rpc.getbestblockhash(), sorted(node.rpc.getrawmempool())


def assert_rejects_unchanged(node, code, message, method, *args, state=node_state):
    """The call fails as assert_rpc_error says and changes nothing that
    `state` reads (by default the node's tip and its mempool)."""
    before = state(node)
    text = assert_rpc_error(code, message, node.rpc.call, method, *args)
    assert_equal(state(node), before, "after the failed %s%r" % (method, args))
    return text
