#!/usr/bin/env python3
"""The daemon's entry: information texts, refused command lines and
configuration files, the lock, HOME, -daemon and a clean stop."""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.test_framework import FunctionalTest, assert_equal, assert_in, assert_not_in, assert_order

VERSION_LINE = "Veltrix daemon version v31.0.1 veltrixd\n"
PREAMBLE = [
    "The Veltrix daemon (veltrixd) is a headless program that connects to the Veltrix network to validate and relay "
    "transactions and blocks, as well as relaying addresses.",
    "It provides the backbone of the Veltrix network and its RPC, REST and ZMQ services can provide various "
    "transaction, block and address-related services.",
    "There is an optional wallet component which provides transaction services.",
    "It can be used in a headless environment or as part of a server setup.",
    "Usage: veltrixd [options]",
]


class EntryTest(FunctionalTest):
    def run_test(self):
        node = self.add_node()

        self.log("-version, alone and with -help")
        for args in (["-version"], ["-version", "-help"]):
            code, out, _ = node.run(args)
            assert_equal(code, 0)
            assert out.startswith(VERSION_LINE), out[:200]
            assert_in("MIT", out)
            assert_not_in("Usage: veltrixd", out)
            assert all(len(line) <= 79 for line in out.splitlines()), "licence not wrapped at 79"
        assert not os.path.exists(node.debug_log), "-version created a log"
        assert not os.path.exists(os.path.join(node.datadir, ".lock"))
        assert not os.path.exists(node.path(".lock"))

        self.log("-help")
        code, out, _ = node.run(["-help"])
        assert_equal(code, 0)
        assert out.startswith(VERSION_LINE + "\n" + PREAMBLE[0] + "\n\n"), out[:400]
        assert_order(out, [p + "\n\n" for p in PREAMBLE] + ["-datadir=<dir>", "-rpcport=<port>"])
        assert_not_in("-checkblockindex", out)  # debug options need -help-debug
        assert not os.path.exists(node.debug_log)

        self.log("loose tokens, the first one reported")
        for token, extra in [("foo", ["foo", "bar"]), ("/foo", ["/foo"]), ("stray", ["-printtoconsole=0", "stray"])]:
            code, _, err = node.run(extra)
            assert_equal(code, 1, token)
            assert_equal(err.count("unexpected token"), 1)
            assert_in("Error: Command line contains unexpected token '%s', see veltrixd -h for a list of options."
                      % token, err)

        self.log("configuration error reported even with -help")
        conf = os.path.join(node.datadir, "veltrix.conf")
        with open(conf, "w") as f:
            f.write("[regtest\n")
        code, out, err = node.run(["-help"])
        assert_equal(code, 1)
        assert_in("Error: ", err)
        assert_not_in("Usage: veltrixd", out)
        os.remove(conf)

        self.log("a configuration line of NUL bytes is named as such")
        with open(conf, "wb") as f:
            f.write(b"a=1\n\0\0\0\n")
        code, _, err = node.run([])
        assert_equal(code, 1)
        assert_in("Error reading configuration file: parse error on line 2: the line holds a NUL byte (a configuration "
                  "file is text)\n", err)
        os.remove(conf)

        self.log("-daemon and -daemonwait refused after the sanity checks; Interrupt and Shutdown still run")
        # Logging has not started by then; the -shutdownnotify command shows
        # that Interrupt ran.
        for opt in ("-daemon", "-daemonwait"):
            mark = os.path.join(self.root, "interrupted" + opt)
            code, _, err = node.run([opt, "-shutdownnotify=touch " + mark])
            assert_equal(code, 1, opt)
            assert_in("Error: -daemon is not supported on this operating system", err)
            assert os.path.exists(mark), "Interrupt did not run after %s" % opt
            assert not os.path.exists(node.path("veltrixd.pid"))

        self.log("no HOME and no -datadir: a clear refusal")
        env = {k: v for k, v in os.environ.items() if k != "HOME"}
        code, _, err = node.run(["-regtest", "-printtoconsole=0"], replace_args=True, env=env)
        assert_equal(code, 1)
        assert_in("HOME", err)

        self.log("a default start: the first screen of log lines, no debug-level line")
        node.start(["-regtest", "-datadir=" + node.datadir, "-port=%d" % node.p2p_port, "-rpcport=%d" % node.rpc_port,
                    "-bind=127.0.0.1:%d" % node.p2p_port, "-listenonion=0", "-dnsseed=0", "-fixedseeds=0",
                    "-printtoconsole=0"], replace_args=True).wait_for_rpc()
        node.wait_for_log("init message: Done loading")
        log = node.read_log()
        assert_order(log, ["Veltrix version v31.0.1", "SHA256 implementation",
                           "Using data directory " + node.chain_dir, "Binding RPC on address 127.0.0.1 port %d" %
                           node.rpc_port, node.cookie_path, "Cache configuration:", "nBestHeight = 0",
                           "Bound to 127.0.0.1:%d" % node.p2p_port, "init message: Done loading"])
        debug_lines = [line for line in log.splitlines() if re.match(r"^\S+ \[[a-z0-9]+(:debug)?\] ", line)]
        assert_equal(debug_lines, [])
        node.stop("rpc")

        self.log("a second instance gets the lock message; stop then exits 0")
        node.start().wait_for_rpc()
        second = self.add_node()
        code, _, err = second.run(["-regtest", "-datadir=" + node.datadir, "-port=%d" % second.p2p_port,
                                   "-rpcport=%d" % second.rpc_port, "-listen=0", "-printtoconsole=0"],
                                  replace_args=True)
        assert_equal(code, 1)
        assert_in("Cannot obtain a lock on directory", err)
        assert_in("is probably already running.", err)
        assert node.running()
        start = node.log_size()
        assert_equal(node.stop("rpc"), 0)
        assert_in("Shutdown done", node.read_log(start))


if __name__ == "__main__":
    EntryTest().main()
