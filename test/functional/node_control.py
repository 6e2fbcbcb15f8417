#!/usr/bin/env python3
"""Node control and test-only commands over JSON-RPC: the mock clock, the
scheduler, the echo commands, memory and logging state, index status and
their help, on a regtest node and a signet node."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.messages import REGTEST_GENESIS_HASH, make_chain
from framework.node import RPCError
from framework.test_framework import FunctionalTest, assert_equal, assert_in, assert_not_in, assert_order
from framework.util import wait_until

CATEGORIES = ["addrman", "bench", "blockstorage", "cmpctblock", "coindb", "estimatefee", "http", "i2p", "ipc",
              "kernel", "leveldb", "libevent", "mempool", "mempoolrej", "net", "privatebroadcast", "proxy", "prune",
              "qt", "rand", "reindex", "rpc", "scan", "selectcoins", "tor", "txpackages", "txreconciliation",
              "validation", "walletdb", "zmq"]
INDEX_NAMES = ["txindex", "coinstatsindex", "txospenderindex", "basic block filter index"]
HIDDEN = ["setmocktime", "mockscheduler", "echo", "echojson", "echoipc"]
MAX_MOCK = 9223372036
HEIGHT = 12

# Per command, texts of its help in the order they must appear: summary,
# arguments, results, examples. A result of any type has no help lines.
HELP = {
    "getmemoryinfo": [
        "Returns an object containing information about memory usage.\n",
        "determines what kind of information is returned.", '"stats" returns general statistics',
        '"mallocinfo" returns an XML string describing low-level heap state',
        'mode "stats"', "Information about locked memory manager", "Number of bytes used",
        "Number of bytes available in current arenas", "Total number of bytes managed",
        "Amount of bytes that succeeded locking.", "Number allocated chunks", "Number unused chunks",
        'mode "mallocinfo"', "> veltrix-cli getmemoryinfo \n", '"method": "getmemoryinfo", "params": []'],
    "logging": [
        "Gets and sets the logging configuration.\n",
        "The valid logging categories are: " + ", ".join(CATEGORIES) + "\n",
        '  - "all",  "1" : represent all logging categories.\n',
        "The categories to add to debug logging", "the valid logging category",
        "The categories to remove from debug logging", "the valid logging category",
        "keys are the logging categories, and values indicates its status",
        "if being debug logged or not. false:inactive, true:active",
        '> veltrix-cli logging "[\\"all\\"]" "[\\"http\\"]"',
        '"method": "logging", "params": [["all"], ["libevent"]]'],
    "getindexinfo": [
        "Returns the status of one or all available indices currently running in the node.\n",
        "Filter results for an index with a specific name.", "The name of the index",
        "Whether the index is synced or not", "The block height to which the index is synced",
        "> veltrix-cli getindexinfo \n", '"method": "getindexinfo", "params": []',
        "> veltrix-cli getindexinfo txindex\n", '"method": "getindexinfo", "params": ["txindex"]'],
    "setmocktime": [
        "Set the local time to given timestamp (-regtest only)\n",
        "UNIX epoch time", "Pass 0 to go back to using the system time.", "null"],
    "mockscheduler": [
        "Bump the scheduler into the future (-regtest only)\n",
        "Number of seconds to forward the scheduler into the future."],
    "echo": [
        "Simply echo back the input arguments. This command is for testing.\n\nIt will return an internal bug report "
        "when arg9='trigger_internal_bug' is passed.\n", "There is no server-side difference.",
        "1. arg0 ", "10. arg9 "],
    "echoipc": [
        "Echo back the input argument, passing it through a spawned process in a multiprocess build.\n"
        "This command is for testing.\n", "The string to echo", "The echoed string.",
        '> veltrix-cli echo "Hello world"', '"method": "echo", "params": ["Hello world"]'],
}
HELP["echojson"] = HELP["echo"]


def rpc_error(fn, *args):
    """(code, message) of a call that must fail."""
    try:
        fn(*args)
    except RPCError as e:
        return e.code, e.error["message"]
    raise AssertionError("call %r succeeded" % (args,))


class NodeControlTest(FunctionalTest):
    def run_test(self):
        node = self.start_node()
        state = lambda: (node.rpc.getbestblockhash(), node.rpc.getblockcount(), node.rpc.getrawmempool())
        before = state()
        self.check_help(node)
        self.check_echo(node)
        self.check_memory(node)
        self.check_logging(node)
        self.check_mocktime(node)
        self.check_scheduler_bounds(node)
        self.check_argument_checks(node)
        assert_equal(state(), before, "the error cases changed the chain or the mempool")
        self.check_indexes(node)
        self.check_non_regtest()

    def check_help(self, node):
        self.log("help: sections without hidden commands, and each command's texts in order")
        listing = node.rpc.help()
        control = listing[listing.index("== Control ==\n"):]
        control = control[:control.find("\n== ", 1)]
        assert_in("\ngetmemoryinfo ( \"mode\" )\n", control)
        assert_in("\nlogging ( [\"include_category\",...] [\"exclude_category\",...] )\n", control)
        util = listing[listing.index("== Util ==\n"):]
        util = util[:util.find("\n== ", 1) if "\n== " in util[1:] else len(util)]
        assert_in("\ngetindexinfo ( \"index_name\" )\n", util)
        lines = listing.split("\n")
        for name in HIDDEN:
            assert not any(line == name or line.startswith(name + " ") for line in lines), name
        for name, parts in HELP.items():
            text = node.rpc.help(name)
            assert text.startswith(name), text[:80]
            assert_order(text, parts)

    def check_echo(self, node):
        self.log("echo, echojson, echoipc and the internal-bug path")
        for name in ("echo", "echojson"):
            call = getattr(node.rpc, name)
            assert_equal(call(), [])
            values = [7, "seven", {"k": [1, None]}]
            assert_equal(call(*values), values)
            ten = [None] * 9 + ["trigger_internal_bug"]
            code, message = rpc_error(call, *ten)
            assert_equal(code, -1)
            assert message.startswith("Internal bug detected: "), message
            assert_in('request.params[9].get_str() != "trigger_internal_bug"', message)
            assert_in("rpc/node.cpp:", message)
            assert_in("echo(const std::string", message)
            for other in ("TRIGGER_INTERNAL_BUG", 5):
                assert_equal(call(*([None] * 9 + [other])), [None] * 9 + [other])
        assert_equal(node.rpc.echoipc("Hello world"), "Hello world")
        assert_equal(rpc_error(node.rpc.echoipc, 5)[0], -3)

    def check_memory(self, node):
        self.log("getmemoryinfo modes")
        keys = ["used", "free", "total", "locked", "chunks_used", "chunks_free"]
        for args in ((), ("stats",)):
            info = node.rpc.getmemoryinfo(*args)
            assert_equal(list(info), ["locked"])
            assert_equal(list(info["locked"]), keys)
            assert all(isinstance(v, int) and v >= 0 for v in info["locked"].values()), info
        assert_equal(rpc_error(node.rpc.getmemoryinfo, "Stats"), (-8, "unknown mode Stats"))
        assert_equal(rpc_error(node.rpc.getmemoryinfo, "mallocinfo"), (-8, "mallocinfo mode not available"))

    def check_logging(self, node):
        self.log("logging: listing, all in and out, unknown names, libevent")
        state = node.rpc.logging()
        assert_equal(list(state), CATEGORIES)
        assert_equal(state["net"], True)  # -debug=net
        assert_equal(node.rpc.logging(), state)
        assert_equal(node.rpc.logging(["all"]), {c: True for c in CATEGORIES})
        assert_equal(node.rpc.logging([], ["all"]), {c: False for c in CATEGORIES})
        assert_equal(node.rpc.logging([""]), {c: True for c in CATEGORIES})
        # Both included and excluded ends up excluded.
        both = node.rpc.logging(["rpc"], ["rpc", "all"])
        assert_equal(both, {c: False for c in CATEGORIES})

        # A bad name anywhere changes nothing, in either list.
        for include, exclude, before in ((["net", "nosuch"], [], False), ([], ["net", "nosuch"], True),
                                         (["net"], ["nosuch"], False)):
            node.rpc.logging(["net"] if before else [], [] if before else ["net"])
            assert_equal(rpc_error(node.rpc.logging, include, exclude), (-8, "unknown logging category nosuch"))
            assert_equal(node.rpc.logging()["net"], before, (include, exclude))
        for word in ("none", "0", "NET"):
            assert_equal(rpc_error(node.rpc.logging, [word]), (-8, "unknown logging category " + word))
        assert_equal(rpc_error(node.rpc.logging, ["net", 1])[0], -3)
        assert_equal(node.rpc.logging()["net"], False)

        # With libevent on, the HTTP library's own debug lines reach the log.
        start = node.log_size()
        assert_equal(node.rpc.logging(["libevent"])["libevent"], True)
        node.rpc.uptime()
        node.wait_for_log("[libevent] ", 30, start=start)
        assert_equal(node.rpc.logging([], ["libevent"])["libevent"], False)
        start = node.log_size()
        node.rpc.uptime()
        node.rpc.logging(["net"])
        assert_not_in("[libevent] ", node.read_log(start))

    def check_mocktime(self, node):
        self.log("setmocktime bounds, and the mock time in the log")
        assert_equal(node.rpc.setmocktime(0), None)
        assert_equal(node.rpc.setmocktime(MAX_MOCK), None)
        node.rpc.setmocktime(0)
        for bad in (MAX_MOCK + 1, -1):
            assert_equal(rpc_error(node.rpc.setmocktime, bad),
                         (-8, "Mocktime must be in the range [0, %d], not %d." % (MAX_MOCK, bad)))
        assert_equal(rpc_error(node.rpc.setmocktime, 1.5), (-1, "JSON integer out of range"))
        start = node.log_size()
        node.rpc.setmocktime(1700000000)
        peer = self.connect_peer(node)
        node.wait_for_log("(mocktime: 2023-11-14T22:13:20Z)", 30, start=start)
        peer.close()
        node.rpc.setmocktime(0)

    def check_scheduler_bounds(self, node):
        self.log("mockscheduler bounds")
        for bad in (0, 3601, -1):
            assert_equal(rpc_error(node.rpc.mockscheduler, bad),
                         (-1, "delta_time must be between 1 and 3600 seconds (1 hr)"))
        assert_equal(rpc_error(node.rpc.mockscheduler, 1.5), (-1, "JSON integer out of range"))
        for good in (1, 3600):
            assert_equal(node.rpc.mockscheduler(good), None)

    def check_argument_checks(self, node):
        self.log("argument counts and types: help text with -1, type errors with -3")
        for method, args in (("setmocktime", []), ("mockscheduler", []), ("echoipc", []), ("echo", list(range(11))),
                             ("getmemoryinfo", ["stats", "x"]), ("logging", [[], [], []]),
                             ("getindexinfo", ["txindex", 1])):
            code, message = rpc_error(node.rpc.call, method, *args)
            assert_equal(code, -1, method)
            assert message.startswith(method + " "), message[:80]
        for method, arg, position in (("setmocktime", "x", "Position 1 (timestamp)"),
                                      ("mockscheduler", True, "Position 1 (delta_time)"),
                                      ("logging", "net", "Position 1 (include)"),
                                      ("getmemoryinfo", 1, "Position 1 (mode)"),
                                      ("getindexinfo", 1, "Position 1 (index_name)"),
                                      ("echoipc", ["x"], "Position 1 (arg)")):
            code, message = rpc_error(node.rpc.call, method, arg)
            assert_equal(code, -3, method)
            assert_in(position, message)

    def check_indexes(self, node):
        self.log("getindexinfo without and with indexes; mockscheduler drains the validation queue")
        assert_equal(node.rpc.getindexinfo(), {})
        assert_equal(node.rpc.getindexinfo("txindex"), {})
        node.stop("rpc")
        node.start(["-txindex", "-blockfilterindex", "-coinstatsindex", "-txospenderindex"]).wait_for_rpc()
        # Blocks that arrive during the start-up import are dropped; the
        # import loads the mempool last.
        wait_until(lambda: node.rpc.getmempoolinfo()["loaded"], 60, what="the start-up import")
        blocks = make_chain(REGTEST_GENESIS_HASH, 0, HEIGHT + 1)
        peer = self.connect_peer(node)
        peer.send_blocks(blocks[:HEIGHT])

        def synced():
            info = node.rpc.getindexinfo()
            return len(info) == 4 and all(v == {"synced": True, "best_block_height": HEIGHT} for v in info.values())
        wait_until(synced, 60, interval=0.1, what="indexes synced")
        assert_equal(list(node.rpc.getindexinfo()), INDEX_NAMES)
        assert_equal(list(node.rpc.getindexinfo("")), INDEX_NAMES)
        for name in INDEX_NAMES:
            assert_equal(node.rpc.getindexinfo(name), {name: {"synced": True, "best_block_height": HEIGHT}})
        for other in ("nosuch", "basic", "TXINDEX"):
            assert_equal(node.rpc.getindexinfo(other), {})

        # The block's connection events are queued before the tip moves;
        # once mockscheduler returns, every index has seen them.
        peer.send_blocks(blocks[HEIGHT:])
        wait_until(lambda: node.rpc.getblockcount() == HEIGHT + 1, 30, what="new tip")
        assert_equal(node.rpc.mockscheduler(1), None)
        info = node.rpc.getindexinfo()
        assert_equal({v["best_block_height"] for v in info.values()}, {HEIGHT + 1}, info)
        peer.close()

    def check_non_regtest(self):
        self.log("the clock controls refuse a signet node before reading their argument")
        node = self.start_signet_node()
        for name in ("setmocktime", "mockscheduler"):
            message = "%s is for regression testing (-regtest mode) only" % name
            for arg in (1, -1, 1.5):
                assert_equal(rpc_error(getattr(node.rpc, name), arg), (-1, message))
        assert_equal(node.rpc.echo("x"), ["x"])
        node.stop("rpc")


if __name__ == "__main__":
    NodeControlTest().main()
