#!/usr/bin/env python3
"""veltrix-cli against real regtest nodes: entry and option errors, results,
credentials (cookie, user and password, rpcauth, whitelist), the work queue,
a node that answers late, the -getinfo proxies, a node held in its
warm-up, IPv6 loopback, and the client's conversion table checked
against the node's own argument list."""

import hashlib
import hmac
import json
import os
import re
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.cli import CLI, check_conversions, conversion_table
from framework.mining import OpTrueWallet
from framework.test_framework import FunctionalTest, assert_equal, assert_in, assert_not_in
from framework.util import free_port, release_fifo, wait_until

VERSION_LINE = "Veltrix RPC client version v31.0.1\n"
HELP_OPTIONS = ["-version", "-conf=<file>", "-datadir=<dir>", "-color=<when>", "-named", "-rpcclienttimeout=<n>",
                "-rpcconnect=<ip>", "-rpccookiefile=<loc>", "-rpcpassword=<pw>", "-rpcport=<port>", "-rpcuser=<user>",
                "-rpcwait", "-rpcwaittimeout=<n>", "-rpcwallet=<walletname>", "-stdin", "-stdinrpcpass",
                "-stdinwalletpassphrase", "-chain=<chain>", "-testnet"]


def rpcauth_line(user, password, salt="0011223344556677"):
    digest = hmac.new(salt.encode(), password.encode(), hashlib.sha256).hexdigest()
    return "%s:%s$%s" % (user, salt, digest)


class CLINodeTest(FunctionalTest):
    def run_test(self):
        self.entry()
        # fc00::/8 counts as CJDNS only on a node that can reach it.
        node = self.start_node(["-cjdnsreachable"])
        self.cli = CLI.for_node(node)
        self.results(node)
        self.conversions(node)
        self.credentials(node)
        self.netinfo()
        self.work_queue()
        self.late_answer()
        self.getinfo_proxies()
        self.warmup()
        self.ipv6()

    def entry(self):
        cli = CLI(chain=None)
        self.log("usage, -help and -version")
        code, out, err = cli.run()
        assert_equal((code, err), (1, "Error: too few parameters\n"))
        assert out.startswith(VERSION_LINE + "\nThe veltrix-cli utility provides"), out[:200]
        code, help_out, err = cli.run("-help")
        assert_equal((code, err), (0, ""))
        assert_equal(help_out, out)
        for option in HELP_OPTIONS:
            assert_in("\n  " + option + "\n", help_out, option)
        cli_section = help_out[help_out.index("CLI Commands:\n"):]
        for option in ("-addrinfo", "-generate", "-getinfo", "-netinfo"):
            assert_in("\n  " + option + "\n", cli_section)
            assert_not_in("\n  " + option + "\n", help_out[:help_out.index("CLI Commands:\n")])
        flat = " ".join(help_out.split())
        assert_in("(default: 29347, testnet: 18332, testnet4: 48332, signet: 38332, regtest: 18443)", flat)
        assert_in("Usage: veltrix-cli [options] <command> [params]", help_out)
        for args in (["-version"], ["-version", "-help"]):
            code, out, err = cli.run(*args)
            assert_equal((code, err), (0, ""))
            assert out.startswith(VERSION_LINE), out[:200]
            assert_in("MIT", out)
            assert_not_in("Usage:", out)

        self.log("option errors")
        missing = os.path.join(self.root, "missing")
        bad_conf = os.path.join(self.root, "badconf")
        os.makedirs(bad_conf)
        with open(os.path.join(bad_conf, "veltrix.conf"), "w") as f:
            f.write("rpcpassword=hunter2secret\n[regtest\n")
        cases = [
            (["-foo", "x"], "Error parsing command line arguments: Invalid parameter -foo\n"),
            (["-datadir=" + missing, "x"], "Error: Specified data directory \"%s\" does not exist.\n" % missing),
            (["-chain=foo", "x"], "Error: Unknown chain foo.\n"),
        ]
        for args, err_text in cases:
            assert_equal(tuple(cli.run(*args)), (1, "", err_text))
        code, out, err = cli.run("-regtest", "-testnet", "x")
        assert_equal((code, out), (1, ""))
        assert err.startswith("Error: Invalid combination of"), err
        code, out, err = cli.run("-datadir=" + bad_conf, "x")
        assert_equal((code, out), (1, ""))
        assert err.startswith("Error reading configuration file: "), err
        assert_not_in("hunter2secret", err)
        code, out, err = cli.run("-regtest", "-datadir=" + self.root, "-getinfo", "-netinfo")
        assert_equal((code, out, err), (1, "", "error: Only one of -getinfo, -netinfo may be specified.\n"))

    def results(self, node):
        cli = self.cli
        self.log("results of a real node")
        node.rpc.generatetodescriptor(3, node.rpc.getdescriptorinfo("raw(51)")["descriptor"])
        assert_equal(tuple(cli.run("getblockcount")), (0, "3\n", ""))
        best = node.rpc.getbestblockhash()
        assert_equal(tuple(cli.run("getbestblockhash")), (0, best + "\n", ""))
        code, out, _ = cli.run("getblockheader", best)
        assert_equal(code, 0)
        assert out.startswith('{\n  "hash": "%s",\n' % best), out[:100]
        assert_equal(tuple(cli.run("setmocktime", "0")), (0, "", ""))
        assert_equal(tuple(cli.run("echojson", "1", '"a"', "[2]")), (0, '[\n  1,\n  "a",\n  [\n    2\n  ]\n]\n', ""))
        code, out, _ = cli.run("-named", "getblock", "blockhash=" + best, "verbosity=2")
        assert_equal(code, 0)
        assert_in('"tx": [\n    {\n', out)
        self.log("-getinfo against a node without a wallet")
        code, out, err = cli.run("-getinfo", "-color=never")
        assert_equal((code, err), (0, ""))
        chain = node.rpc.getblockchaininfo()
        relayfee = node.rpc.getnetworkinfo()["relayfee"]
        lines = out.split("\n")
        assert_equal(lines[:3], ["Chain: regtest", "Blocks: %d" % chain["blocks"], "Headers: %d" % chain["headers"]])
        progress = chain["verificationprogress"]
        assert lines[3].startswith("Verification progress: ") and lines[3].endswith("%.4f%%" % (progress * 100)), lines[3]
        assert lines[4].startswith("Difficulty: "), lines[4]
        assert_equal(float(lines[4].split(": ")[1]), chain["difficulty"])
        assert_equal(lines[5:7], ["", "Network: in 0, out 0, total 0"])
        assert_equal(lines[7], "Version: %d" % node.rpc.getnetworkinfo()["version"])
        assert_equal(lines[8:10], ["Time offset (s): 0", "Proxies: n/a"])
        assert lines[10].startswith("Min tx relay fee rate (VTR/kvB): "), lines[10]
        assert_equal(float(lines[10].split(": ")[1]), relayfee)
        assert_equal(lines[11:], ["", "Warnings: (none)", ""])
        assert_not_in("Wallet", out)
        assert_not_in("Balance", out)

        self.log("-addrinfo and -generate against a node without a wallet")
        empty = {"addresses_known": {"ipv4": 0, "ipv6": 0, "onion": 0, "i2p": 0, "cjdns": 0, "total": 0}}
        code, out, err = cli.run("-addrinfo")
        assert_equal((code, err), (0, ""))
        assert_equal(json.loads(out), empty)
        for address in ("1.2.3.4", "5.6.7.8", "2a01:4f8::1", "pg6mmjiyjmcrsslvykfwnntlaru7p5svn6y2ymmju6nubxndf4pscryd.onion",
                        "ukeu3k5oycgaauneqgtnvselmt4yemvoilkln7jpvamvfx7dnkdq.b32.i2p", "fc32:17ea:e415:c3bf:9808:149d:b5a2:c9aa"):
            assert_equal(node.rpc.addpeeraddress(address, 8333)["success"], True, address)
        code, out, _ = cli.run("-addrinfo")
        assert_equal(json.loads(out), {"addresses_known": {"ipv4": 2, "ipv6": 1, "onion": 1, "i2p": 1, "cjdns": 1, "total": 6}})
        assert_equal(tuple(cli.run("-generate")),
                     (18, "", "error code: -18\nerror message:\nNo wallet is loaded. Load a wallet using loadwallet or "
                              "create a new one with createwallet. (Note: A default wallet is no longer automatically "
                              "created)\n"))
        assert_equal(node.rpc.getblockcount(), 3)

        self.log("option words after the command are parameters; a leading / is a word")
        code, out, err = cli.run("getblockcount", "-rpcwait")
        assert_equal(out, "")
        # The server's help error (-1) for one argument too many.
        assert_equal(code, 1)
        assert err.startswith("error code: -1\nerror message:\ngetblockcount\n"), err
        assert_equal(tuple(cli.run("/rpcwait", "getblockcount")),
                     (89, "", "error code: -32601\nerror message:\nMethod not found\n"))
        code, _, err = cli.run("nosuchmethod")
        assert_equal((code, err), (89, "error code: -32601\nerror message:\nMethod not found\n"))
        # The longest help text, the error of a wrong argument count, is shown whole.
        help_text = cli.run("help", "decodepsbt").out
        assert len(help_text) > 10000, len(help_text)
        assert_equal(tuple(cli.run("decodepsbt")), (1, "", "error code: -1\nerror message:\n" + help_text))

    def conversions(self, node):
        self.log("the conversion table against the node's argument list")
        assert_equal(len(conversion_table()), 331)
        # The wallet commands are registered on a node with no wallet loaded too.
        assert_equal(check_conversions(node.rpc), [])

    def credentials(self, node):
        self.log("the cookie under -datadir, and under $HOME/.veltrix by default")
        assert_equal(self.cli.run("getblockcount").code, 0)
        home = os.path.join(self.root, "home")
        os.makedirs(os.path.join(home, ".veltrix", "regtest"))
        shutil.copy(node.cookie_path, os.path.join(home, ".veltrix", "regtest", ".cookie"))
        env = dict(os.environ, HOME=home)
        assert_equal(tuple(CLI(rpcport=node.rpc_port).run("getblockcount", env=env)), (0, "3\n", ""))
        self.log("-rpccookiefile resolved against the network directory")
        shutil.copy(node.cookie_path, os.path.join(home, ".veltrix", "regtest", "other"))
        assert_equal(CLI(rpcport=node.rpc_port).run("-rpccookiefile=other", "getblockcount", env=env).code, 0)
        code, _, err = CLI(rpcport=node.rpc_port).run("-rpccookiefile=absent", "getblockcount", env=env)
        assert_equal(code, 1)
        assert_in("Could not locate RPC credentials", err)
        assert_in("Configuration file: (%s)" % os.path.join(home, ".veltrix", "veltrix.conf"), err)
        node.stop()

        self.log("user and password, rpcauth, a wrong password, the whitelist")
        node.start(["-rpcuser=alice", "-rpcpassword=apw", "-rpcauth=" + rpcauth_line("bob", "bpw"),
                    "-rpcwhitelist=bob:getblockcount", "-rpcwhitelistdefault=0"])
        cli = CLI(datadir=node.datadir, rpcport=node.rpc_port)
        wait_until(lambda: cli.run("-rpcuser=alice", "-rpcpassword=apw", "getblockcount").code == 0, 60, what="RPC up")
        assert_equal(tuple(cli.run("-rpcuser=bob", "-rpcpassword=bpw", "getblockcount")), (0, "3\n", ""))
        assert_equal(tuple(cli.run("-rpcuser=bob", "-rpcpassword=bpw", "getbestblockhash")),
                     (1, "", "error: server returned HTTP error 403\n"))
        code, out, err = cli.run("-rpcuser=alice", "-rpcpassword=wrong", "-rpcwait", "getblockcount")
        assert_equal((code, out, err), (1, "", "error: Authorization failed: Incorrect rpcuser or rpcpassword\n"))
        node.stop("sigterm")

    def netinfo(self):
        self.log("-netinfo against connected nodes: one inbound, one outbound, one manual")
        hub = self.start_node()
        outer = self.start_node()
        manual = self.start_node()
        outer.rpc.addnode("127.0.0.1:%d" % hub.p2p_port, "onetry")
        hub.rpc.addconnection("127.0.0.1:%d" % outer.p2p_port, "outbound-full-relay", False)
        hub.rpc.addnode("127.0.0.1:%d" % manual.p2p_port, "add")
        wait_until(lambda: len(hub.rpc.getpeerinfo()) == 3 and all(p.get("version") for p in hub.rpc.getpeerinfo()), 60,
                   what="three peers")
        cli = CLI.for_node(hub)
        code, out, err = cli.run("-netinfo")
        assert_equal((code, err), (0, ""))
        # Loopback peers count as not publicly routable.
        assert_in("\n         ipv4    ipv6     npr   total   block  manual\n"
                  "in          0       0       1       1\n"
                  "out         0       0       2       2       0       1\n"
                  "total       0       0       3       3\n\nLocal services: ", "\n" + out)
        code, out, _ = cli.run("-netinfo", "4")
        listing = out[out.index("<->"):out.index("\n\n", out.index("<->"))]
        ids = sorted(p["id"] for p in hub.rpc.getpeerinfo())
        for pid in ids:
            assert re.search(r" %d 127\.0\.0\.1:\d+ +\d+/" % pid, listing), (pid, listing)
        code, out, _ = cli.run("-netinfo", "4", "outonly")
        rows = out[out.index("<->"):].split("\n")[1:3]
        assert all(r.startswith("out ") for r in rows), rows
        assert_in("\nin          0       0       1       1\n", out)
        for n in (hub, outer, manual):
            n.stop()

    def work_queue(self):
        self.log("a full work queue")
        node = self.start_node(["-rpcthreads=1", "-rpcworkqueue=1", "-debug=rpc", "-debug=http"])
        cli = CLI.for_node(node)
        start = node.log_size()
        holders = []
        try:
            # One wait holds the only worker, a second one fills the queue.
            holders.append(cli.start("waitforblockheight", "1000", "60000"))
            node.wait_for_log("ThreadRPCServer method=waitforblockheight", start=start)
            holders.append(cli.start("waitforblockheight", "1000", "60000"))
            wait_until(lambda: node.read_log(start).count("Received a POST request") >= 2, 30, what="second wait queued")
            assert_equal(tuple(cli.run("getblockcount")), (1, "", "error: Server response: Work queue depth exceeded\n"))
        finally:
            for proc in holders:
                proc.kill()
                proc.wait()
        # The killed clients' waits still hold the worker.
        node.stop("sigterm")

    def late_answer(self):
        self.log("a node that answers after -rpcclienttimeout")
        node = self.start_node()
        cli = CLI.for_node(node)
        # The wait holds the answer for 3 s; the client gives up after 1 s.
        code, out, err = cli.run("-rpcclienttimeout=1", "waitforblockheight", "1000", "3000")
        assert_equal((code, out), (1, ""))
        assert_equal(err, "error: The server 127.0.0.1:%d sent no complete reply in 1 s (-rpcclienttimeout)\n"
                     % node.rpc_port)
        code, out, err = cli.run("-rpcclienttimeout=0", "waitforblockheight", "1000", "1500")
        assert_equal((code, err), (0, ""))
        assert_equal(json.loads(out)["height"], 0)
        node.stop()

    def getinfo_proxies(self):
        self.log("-getinfo with -proxy: the proxy once, followed by every network it serves")
        # Nothing listens on the proxy port; the node makes no connections.
        proxy = "127.0.0.1:%d" % free_port()
        node = self.start_node(["-proxy=" + proxy])
        served = [n["name"] for n in node.rpc.getnetworkinfo()["networks"] if n["proxy"]]
        assert len(served) >= 2, served
        assert all(n["proxy"] in ("", proxy) for n in node.rpc.getnetworkinfo()["networks"])
        code, out, err = CLI.for_node(node).run("-getinfo", "-color=never")
        assert_equal((code, err), (0, ""))
        assert_in("\nProxies: %s (%s)\n" % (proxy, ", ".join(served)), out)
        node.stop()

    def warmup(self):
        self.log("a node held in its warm-up: exit 28, and -rpcwait started before the node")
        node = self.start_node()
        OpTrueWallet(node).mine(3)
        height = node.rpc.getblockcount()
        node.stop()

        # The node reads its banlist after the RPC server is up and before
        # the warm-up ends: a fifo there holds the warm-up open until the
        # test writes it, however slow or fast the machine.
        banlist = node.path("banlist.json")
        os.remove(banlist)
        os.mkfifo(banlist)
        cli = CLI.for_node(node)
        waiting = cli.start("-rpcwait", "getblockcount")
        try:
            # Nothing listens yet: the client keeps trying.
            assert_in("Could not connect to the server", cli.run("uptime").err)
            assert waiting.poll() is None, "-rpcwait gave up on a refused connection"
            start = node.log_size()
            node.start(["-debug=rpc"])
            seen = []

            def warming():
                code, out, err = cli.run("uptime")
                if code == 0:
                    raise AssertionError("the node finished its warm-up while held")
                if code == 28:
                    seen.append((code, out, err))
                return code == 28
            wait_until(warming, 120, what="a warming node")
            code, out, err = seen[0]
            assert_equal(out, "")
            assert err.startswith("error code: -28\nerror message:\n"), err
            # The waiting client's own call reaches the held node.
            node.wait_for_log("ThreadRPCServer method=getblockcount", 120, start=start)
            assert waiting.poll() is None, "-rpcwait gave up on a warming node"
            release_fifo(banlist, b'{"banned_nets": []}')
            assert_equal(tuple(CLI.finish(waiting, timeout=120)), (0, "%d\n" % height, ""))
        finally:
            if waiting.poll() is None:
                waiting.kill()
                waiting.wait()
        # Only the -28 made it call again.
        log = node.read_log(start)
        assert_in("ThreadRPCServer method=getblockcount", log[:log.index("nBestHeight = ")])
        assert log.count("ThreadRPCServer method=getblockcount") >= 2, "no call was answered -28"
        node.stop()

    def ipv6(self):
        import socket
        try:
            with socket.socket(socket.AF_INET6) as s:
                s.bind(("::1", 0))
        except OSError:
            self.log("no IPv6 loopback: skipping the ::1 case")
            return
        self.log("-rpcconnect=[::1]:PORT")
        node = self.add_node()
        node.start(["-rpcbind=[::1]", "-rpcallowip=::1"])
        cli = CLI(datadir=node.datadir)
        wait_until(lambda: cli.run("-rpcconnect=[::1]:%d" % node.rpc_port, "getblockcount").code == 0, 60, what="RPC on ::1")
        node.stop("sigterm")


if __name__ == "__main__":
    CLINodeTest().main()
