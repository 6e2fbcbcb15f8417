#!/usr/bin/env python3
"""veltrix-cli against a recording HTTP server of the test: the wire form of
requests, the reading of every kind of reply, error texts and exit statuses,
standard input, the terminal prompt, and transport faults a node cannot
produce."""

import base64
import http.server
import json
import math
import os
import signal
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.cli import CLI
from framework.test_framework import FunctionalTest, assert_equal, assert_in, assert_not_in
from framework.util import free_port

CONNECT_TAIL = ("\n\nMake sure the veltrixd server is running and that you are connecting to the correct RPC port.\n"
                "Use \"veltrix-cli -help\" for more info.")


class Recorder(http.server.ThreadingHTTPServer):
    """Answers every POST with `self.answer` (status, body, delay in s) and
    records path, header list and body of each request."""
    daemon_threads = True

    def __init__(self, host="127.0.0.1"):
        if ":" in host:
            self.address_family = socket.AF_INET6
        super().__init__((host, 0), RecordingHandler)
        self.requests = []
        self.answer = (200, '{"result": null, "error": null, "id": 1}', 0)
        self.answers = None  # method -> answer, for calls that make several requests
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    @property
    def port(self):
        return self.server_address[1]

    def reply(self, status=200, body="", delay=0):
        self.answer = (status, body, delay)
        self.answers = None
        with self.lock:
            self.requests = []

    def reply_by_method(self, answers):
        """answers: method (or "batch") -> (status, body, delay)."""
        with self.lock:
            self.requests = []
        self.answers = answers

    def reply_rpc(self, result=None, error=None):
        self.reply(200, json.dumps({"result": result, "error": error, "id": 1}))

    def close(self):
        self.shutdown()
        self.server_close()


class RecordingHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        with self.server.lock:
            self.server.requests.append({"path": self.path, "headers": list(self.headers.items()), "body": body})
        status, text, delay = self.server.answer
        if self.server.answers is not None:
            request = json.loads(body)
            method = "batch" if isinstance(request, list) else request.get("method")
            status, text, delay = self.server.answers[method]
        if delay:
            time.sleep(delay)  # the slow server under test, not a wait of the test
        data = text.encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        try:
            self.wfile.write(data)
        except (BrokenPipeError, ConnectionResetError):
            pass  # a client that timed out

    def log_message(self, *args):
        pass


class CLITransportTest(FunctionalTest):
    def run_test(self):
        self.server = Recorder()
        try:
            self.cli = CLI(datadir=self.root, rpcport=self.server.port)
            self.auth = ["-rpcuser=u", "-rpcpassword=p"]
            self.wire_form()
            self.replies()
            self.error_statuses()
            self.standard_input()
            self.terminal()
            self.timeouts()
            self.connection_faults()
            self.getinfo()
            self.addrinfo_and_generate()
            self.netinfo()
            self.ipv6_host()
        finally:
            self.server.close()

    def call(self, *args, **kw):
        return self.cli.run(*(self.auth + list(args)), **kw)

    def wire_form(self):
        self.log("the request: path, headers in order, compact body with a line feed")
        self.server.reply_rpc(5)
        code, out, err = self.call("getblockcount")
        assert_equal((code, out, err), (0, "5\n", ""))
        (req,) = self.server.requests
        assert_equal(req["path"], "/")
        names = [k for k, _ in req["headers"]]
        assert_equal(names[:4], ["Host", "Connection", "Content-Type", "Authorization"])
        headers = dict(req["headers"])
        assert_equal(headers["Host"], "127.0.0.1")
        assert_equal(headers["Connection"], "close")
        assert_equal(headers["Content-Type"], "application/json")
        assert_equal(headers["Authorization"], "Basic " + base64.b64encode(b"u:p").decode())
        assert_equal(req["body"], b'{"method":"getblockcount","params":[],"id":1,"jsonrpc":"2.0"}\n')

        self.server.reply_rpc([1, "a", [2]])
        self.call("echojson", "1", '"a"', "[2]")
        assert_equal(json.loads(self.server.requests[0]["body"])["params"], [1, "a", [2]])
        self.server.reply_rpc({})
        self.call("-named", "getblock", "blockhash=00ff", "verbosity=2")
        assert_equal(json.loads(self.server.requests[0]["body"])["params"], {"blockhash": "00ff", "verbosity": 2})
        self.server.reply_rpc(None)
        code, out, err = self.call("getblock", "00ff", "x")
        assert_equal((code, out, err), (1, "", "error: Error parsing JSON: x\n"))
        assert_equal(self.server.requests, [], "a request went out after a conversion error")

        self.log("wallet paths")
        for wallet, path in (("a b", "/wallet/a%20b"), ("", "/wallet/"),
                             ("x/y%z\u00e9~-._", "/wallet/x%2Fy%25z%C3%A9~-._")):
            self.server.reply_rpc(0)
            assert_equal(self.call("-rpcwallet=" + wallet, "getbalance").code, 0)
            assert_equal(self.server.requests[0]["path"], path)

        self.log("options from veltrix.conf and its [regtest] section; -norpcwallet")
        confdir = os.path.join(self.root, "conf")
        os.makedirs(confdir)
        with open(os.path.join(confdir, "veltrix.conf"), "w") as f:
            f.write("rpcuser=ignored\n[regtest]\nrpcport=%d\nrpcuser=fileuser\nrpcpassword=filepw\nrpcwallet=w1\n"
                    % self.server.port)
        conf_cli = CLI(datadir=confdir)
        self.server.reply_rpc(0)
        assert_equal(conf_cli.run("getblockcount").code, 0)
        req = self.server.requests[0]
        assert_equal(req["path"], "/wallet/w1")
        assert_equal(dict(req["headers"])["Authorization"], "Basic " + base64.b64encode(b"fileuser:filepw").decode())
        self.server.reply_rpc(0)
        assert_equal(conf_cli.run("-norpcwallet", "getblockcount").code, 0)
        assert_equal(self.server.requests[0]["path"], "/")

    def replies(self):
        self.log("results: strings bare, JSON indented by 2, null as nothing")
        for result, printed in (("abc", "abc\n"), ({"a": [1, {"b": None}]}, json.dumps({"a": [1, {"b": None}]}, indent=2) + "\n"),
                                ([], "[\n]\n"), (None, ""), (True, "true\n"), ("a\u0000b", "a\u0000b\n")):
            self.server.reply_rpc(result)
            assert_equal(tuple(self.call("x")), (0, printed, ""))

        self.log("HTTP statuses and bodies")
        rpc_error = json.dumps({"result": None, "error": {"code": -5, "message": "nope"}, "id": 1})
        cases = [
            (404, rpc_error, 5, "error code: -5\nerror message:\nnope\n"),
            (500, rpc_error, 5, "error code: -5\nerror message:\nnope\n"),
            (400, rpc_error, 5, "error code: -5\nerror message:\nnope\n"),
            (503, "busy now", 1, "error: Server response: busy now\n"),
            (418, rpc_error, 1, "error: server returned HTTP error 418\n"),
            (502, "", 1, "error: server returned HTTP error 502\n"),
            (403, "", 1, "error: server returned HTTP error 403\n"),
            (200, "", 1, "error: no response from server\n"),
            (200, "not json", 1, "error: couldn't parse reply from server\n"),
            (200, "{}", 1, "error: expected reply to have result, error and id properties\n"),
            (200, "[1]", 1, "error: JSON value of type array is not of expected type object\n"),
            (200, json.dumps({"result": None, "error": {"code": -5, "message": "a\u0000b"}, "id": 1}), 5,
             "error code: -5\nerror message:\na\\x00b\n"),
            (401, "", 1, "error: Authorization failed: Incorrect rpcuser or rpcpassword\n"),
        ]
        for status, body, code, err in cases:
            self.server.reply(status, body)
            assert_equal(tuple(self.call("x")), (code, "", err), "status %d body %r" % (status, body))
        self.log("a wrong password is not retried, even with -rpcwait")
        self.server.reply(401, "")
        assert_equal(self.call("-rpcwait", "x").code, 1)
        assert_equal(len(self.server.requests), 1)

        self.log("no password and no cookie: the credentials message names the configuration file")
        self.server.reply(401, "")
        code, out, err = self.cli.run("x")
        assert_equal(code, 1)
        assert_in("error: Could not locate RPC credentials. No authentication cookie could be found, and RPC password "
                  "is not set.  See -rpcpassword and -stdinrpcpass.  Configuration file: (%s)"
                  % os.path.join(self.root, "veltrix.conf"), err)
        assert_equal(dict(self.server.requests[0]["headers"])["Authorization"], "Basic ")

    def error_statuses(self):
        self.log("error objects: text on standard error, status is the code's magnitude modulo 256, never 0")
        hint = (" Or for the CLI, specify the \"-rpcwallet=<walletname>\" option before the command (run \"veltrix-cli "
                "-h\" for help or \"veltrix-cli listwallets\" to see which wallets are currently loaded).")
        cases = [
            ('{"code": -32601, "message": "Method not found"}', 89, "error code: -32601\nerror message:\nMethod not found\n"),
            ('{"code": -19, "message": "Wallet file not specified"}', 19, "error code: -19\nerror message:\nWallet file not specified" + hint + "\n"),
            ('{"code": -28, "message": "Loading"}', 28, "error code: -28\nerror message:\nLoading\n"),
            ('{"code": -300, "message": "m"}', 44, None),
            ('{"code": -256, "message": "m"}', 1, None),
            ('{"code": 256, "message": "m"}', 1, None),
            ('{"code": 0, "message": "m"}', 1, "error code: 0\nerror message:\nm\n"),
            ('{"message": "m"}', 1, "error message:\nm\n"),
            ('{"code": -2147483648, "message": "m"}', 1, None),
            ('{"code": -9223372036854775808, "message": "m"}', 1, None),
            ('{"code": -9223372036854775807, "message": "m"}', 255, None),
            ('{"code": 99999999999999999999, "message": "m"}', 1, None),
            ('{"code": 1.5, "message": "m"}', 1, "error code: 1.5\nerror message:\nm\n"),
            ('{"code": 1e30, "message": "m"}', 1, None),
            ('{"code": "-5", "message": "m"}', 1, "error code: -5\nerror message:\nm\n"),
            ('{"code": -1, "message": 7}', 1, "error code: -1\n\n"),
            ('"plain text"', 1, 'error: "plain text"\n'),
            ('[1,2]', 1, "error: [1,2]\n"),
        ]
        for error, status, text in cases:
            self.server.reply(200, '{"result": null, "error": %s, "id": 1}' % error)
            code, out, err = self.call("x")
            assert_equal((code, out), (status, ""), error)
            if text is not None:
                assert_equal(err, text, error)
            else:
                assert err.startswith("error code: "), err

    def standard_input(self):
        self.log("-stdin, -stdinrpcpass and -stdinwalletpassphrase take their lines in order")
        self.server.reply_rpc(None)
        code, out, err = self.cli.run("-rpcuser=u", "-stdinrpcpass", "-stdinwalletpassphrase", "-stdin",
                                      "walletpassphrasechange", "newpw", stdin="pw\nsecret\n60\nlast\n")
        assert_equal((code, out, err), (0, "", ""))
        req = self.server.requests[0]
        assert_equal(dict(req["headers"])["Authorization"], "Basic " + base64.b64encode(b"u:pw").decode())
        assert_equal(json.loads(req["body"])["params"], ["secret", "newpw", "60", "last"])

        self.server.reply_rpc(None)
        assert_equal(tuple(self.call("-stdin", "echojson", stdin="1\n[2]\n\"s\"")), (0, "", ""))
        assert_equal(json.loads(self.server.requests[0]["body"])["params"], [1, [2], "s"])

        self.server.reply_rpc(None)
        assert_equal(tuple(self.call("-stdinwalletpassphrase", "getbalance", stdin="x\n")),
                     (1, "", "error: -stdinwalletpassphrase is only applicable for walletpassphrase(change)\n"))
        assert_equal(tuple(self.cli.run("-stdinrpcpass", "getblockcount", stdin="")),
                     (1, "", "error: -stdinrpcpass specified but failed to read from standard input\n"))
        assert_equal(tuple(self.call("-stdinwalletpassphrase", "walletpassphrasechange", stdin="")),
                     (1, "", "error: -stdinwalletpassphrase specified but failed to read from standard input\n"))
        assert_equal(self.server.requests, [])

    def terminal(self):
        self.log("the password prompt on a terminal: no echo, one line feed, echo back after the call and after SIGINT")
        self.server.reply_rpc(3)
        run = self.cli.spawn_pty("-rpcuser=u", "-stdinrpcpass", "getblockcount")
        try:
            run.wait_for_stderr("RPC password> ")
            run.wait_until(lambda: not run.echo_on(), "echo off")
            run.type("typedsecret\n")
            code, out, err = run.finish()
            assert_equal((code, out, err), (0, "\n3\n", "RPC password> "))
            assert_not_in("typedsecret", run.terminal_output())
            assert run.echo_on(), "echo left off after the call"
        finally:
            run.close()
        assert_equal(dict(self.server.requests[0]["headers"])["Authorization"],
                     "Basic " + base64.b64encode(b"u:typedsecret").decode())

        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            run = self.cli.spawn_pty("-stdinrpcpass", "getblockcount")
            try:
                run.wait_for_stderr("RPC password> ")
                run.wait_until(lambda: not run.echo_on(), "echo off")
                run.signal(sig)
                code, _, _ = run.finish()
                assert_equal(code, -sig)
                assert run.echo_on(), "echo left off after signal %d" % sig
            finally:
                run.close()

    def timeouts(self):
        self.log("-rpcclienttimeout")
        self.server.reply(200, '{"result": 1, "error": null, "id": 1}', delay=3)
        code, out, err = self.call("-rpcclienttimeout=1", "x")
        assert_equal((code, out), (1, ""))
        assert_equal(err, "error: The server 127.0.0.1:%d sent no complete reply in 1 s (-rpcclienttimeout)\n"
                     % self.server.port)
        self.server.reply(200, '{"result": 1, "error": null, "id": 1}', delay=3)
        assert_equal(tuple(self.call("-rpcclienttimeout=0", "x")), (0, "1\n", ""))

    def connection_faults(self):
        port = free_port()
        self.log("no server: one attempt without -rpcwait, and no word of a wait")
        code, out, err = CLI(datadir=self.root, rpcport=port).run("-rpcuser=u", "-rpcpassword=p", "x")
        assert_equal((code, out, err), (1, "", "error: Could not connect to the server 127.0.0.1:%d%s\n" % (port, CONNECT_TAIL)))

        self.log("each network's default port")
        for chain, default in ((None, 29347), ("-testnet", 18332), ("-testnet4", 48332), ("-signet", 38332), ("-regtest", 18443)):
            if not port_is_free(default):
                self.log("port %d is taken here: skipping its row" % default)
                continue
            code, out, err = CLI(datadir=self.root, chain=chain).run("-rpcuser=u", "-rpcpassword=p", "x")
            assert_equal((code, out), (1, ""))
            prefix = "error: Could not connect to the server 127.0.0.1:%d" % default
            assert err.startswith(prefix) and err[len(prefix)] in " \n", err

        self.log("-rpcwaittimeout=3 against a closed port waits 3 s, then gives up")
        start = time.monotonic()
        # A client that never gave up would run into the run's own bound.
        code, _, err = CLI(datadir=self.root, rpcport=port).run("-rpcuser=u", "-rpcpassword=p", "-rpcwait", "-rpcwaittimeout=3", "x")
        elapsed = time.monotonic() - start
        assert_equal(code, 1)
        assert err.startswith("error: timeout on transient error: Could not connect to the server"), err
        assert elapsed >= 3, elapsed

        self.log("ports")
        self.server.reply_rpc(0)
        code, _, err = self.cli.run(*self.auth, "-rpcconnect=127.0.0.1:8000", "x")
        assert_equal((code, err), (0, "Warning: Port specified in both -rpcconnect and -rpcport. Using -rpcport %d\n" % self.server.port))
        for bad in ("0", "65536", "12a", "-1", ""):
            assert_equal(tuple(CLI(datadir=self.root).run(*self.auth, "-rpcport=" + bad, "x")),
                         (1, "", "error: Invalid port provided in -rpcport: %s\n" % bad))
        assert_equal(tuple(self.call("-rpcconnect=127.0.0.1:99999", "x")),
                     (1, "", "error: Invalid port provided in -rpcconnect: 127.0.0.1:99999\n"))

        self.log("-rpcwait retries refused connections and -28 until the server answers")
        late_port = free_port()
        proc = CLI(datadir=self.root, rpcport=late_port).start("-rpcuser=u", "-rpcpassword=p", "-rpcwait", "getblockcount")
        # The first attempt finds nothing listening; then a server that is warming up.
        late = WarmingServer(late_port, warmups=2)
        try:
            result = CLI.finish(proc, timeout=60)
            assert_equal(tuple(result), (0, "7\n", ""))
            assert late.requests >= 3, late.requests
        finally:
            late.close()

    def getinfo_batch(self, progress=0.5, walletname=None, networks=(), chain_error=None):
        network = {"version": 310001, "timeoffset": 0, "connections_in": 1, "connections_out": 2, "connections": 3,
                   "networks": list(networks), "relayfee": 0.00001, "warnings": ""}
        chain = {"chain": "regtest", "blocks": 7, "headers": 8, "verificationprogress": progress, "difficulty": 4.6e-10}
        replies = [{"result": network, "error": None, "id": 0},
                   {"result": None if chain_error else chain, "error": chain_error, "id": 1},
                   {"result": None if walletname is None else {"walletname": walletname, "keypoolsize": 1000},
                    "error": {"code": -18, "message": "no wallet"} if walletname is None else None, "id": 2},
                   {"result": None if walletname is None else {"mine": {"trusted": 12.5}},
                    "error": {"code": -18, "message": "no wallet"} if walletname is None else None, "id": 3}]
        # Answered out of order: the client puts them back by id.
        return json.dumps(replies[::-1])

    def getinfo(self):
        self.log("-getinfo: progress bar, wallet and balances lines, proxies, colours")
        light, medium = "\u2591", "\u2592"
        def bar_of(p):
            # The client's double arithmetic: one mark for each whole i below the quotient.
            if p >= 0.99:
                return ""
            marks = medium * max(0, math.ceil(p / 0.05)) + light * max(0, math.ceil((1 - p) / 0.05)) if p >= 0 else ""
            return marks + " "
        assert_equal(bar_of(0.5), medium * 10 + light * 10 + " ")
        assert_equal(bar_of(0.123), medium * 3 + light * 18 + " ")
        assert_equal(bar_of(0.7), medium * 14 + light * 7 + " ")  # (1 - 0.7) / 0.05 is just above 6
        for progress, percent in ((0.5, "50.0000"), (0.123, "12.3000"), (0.7, "70.0000"), (0.95, "95.0000"),
                                  (0.995, "99.5000"), (1.0, "100.0000"), (-0.5, "-50.0000")):
            bar = bar_of(progress)
            self.server.reply_by_method({"batch": (200, self.getinfo_batch(progress), 0),
                                         "listwallets": (200, '{"result": [], "error": null, "id": 1}', 0)})
            code, out, err = self.call("-color=never", "-getinfo")
            assert_equal((code, err), (0, ""))
            assert_in("\nVerification progress: %s%s%%\n" % (bar, percent), out, progress)
        w1 = {"result": {"mine": {"trusted": 1.0}}, "error": None, "id": 1}
        self.server.reply_by_method({
            "batch": (200, self.getinfo_batch(1.0, walletname="", networks=[
                {"name": "ipv4", "proxy": "127.0.0.1:9050"}, {"name": "ipv6", "proxy": ""},
                {"name": "onion", "proxy": "127.0.0.1:9050"}, {"name": "i2p", "proxy": "127.0.0.1:7656"}]), 0),
            "listwallets": (200, '{"result": ["", "big"], "error": null, "id": 1}', 0),
            "getbalances": (200, json.dumps(w1).replace("1.0", "1.00000000"), 0)})
        code, out, err = self.call("-color=never", "-getinfo")
        assert_equal((code, err), (0, ""))
        expected = ("Chain: regtest\nBlocks: 7\nHeaders: 8\nVerification progress: 100.0000%\nDifficulty: 4.6e-10\n\n"
                    "Network: in 1, out 2, total 3\nVersion: 310001\nTime offset (s): 0\n"
                    "Proxies: 127.0.0.1:9050 (ipv4, onion), 127.0.0.1:7656 (i2p)\n"
                    "Min tx relay fee rate (VTR/kvB): 1e-05\n\n"
                    "Wallet: \"\"\nKeypool size: 1000\nBalance: 12.5\n\n"
                    "Balances\n1.00000000 \"\"\n1.00000000 big\n\nWarnings: (none)\n")
        assert_equal(out, expected)
        paths = [r["path"] for r in self.server.requests]
        assert_equal(paths, ["/", "/", "/wallet/", "/wallet/big"])
        code, out, _ = self.call("-color=always", "-getinfo")
        for line, color in (("Chain:", "34"), ("Network:", "32"), ("Wallet:", "35"), ("Balance:", "36"),
                            ("Balances", "36"), ("Warnings:", "33")):
            assert_in("\x1b[%sm%s" % (color, line), out)
        assert_equal(out.count("\x1b[0m"), 6)
        code, out, _ = self.call("-color=never", "-getinfo")
        assert_not_in("\x1b", out)
        code, out, _ = self.call("-getinfo")
        assert_equal(code, 0)
        assert_not_in("\x1b", out, "-color=auto into a pipe")
        run = self.cli.spawn_pty(*self.auth, "-getinfo", stdout_tty=True)
        try:
            assert_equal(run.finish().code, 0)
            assert_in("\x1b[34mChain:", run.terminal_output(), "-color=auto on a terminal")
        finally:
            run.close()
        assert_equal(tuple(self.call("-color=foo", "-getinfo")),
                     (1, "", "error: Invalid value for -color option. Valid values: always, auto, never.\n"))

        self.log("-getinfo errors")
        self.server.reply_rpc(None)
        assert_equal(tuple(self.call("-getinfo", "x")), (1, "", "error: -getinfo takes no arguments\n"))
        assert_equal(self.server.requests, [])
        # A batch answer shorter than the batch: an error, never a read past its end.
        self.server.reply(200, json.dumps([{"result": {}, "error": None, "id": 0}, {"result": {}, "error": None, "id": 1}]))
        code, out, err = self.call("-getinfo")
        assert_equal((code, out), (1, ""))
        assert err.startswith("error: JSON value of type "), err
        self.server.reply(200, json.dumps([{"result": [], "error": None, "id": 0}]))
        code, out, err = self.call("-netinfo")
        assert_equal((code, out), (1, ""))
        assert err.startswith("error: "), err
        self.server.reply_by_method({"batch": (200, self.getinfo_batch(chain_error={"code": -1, "message": "chain broke"}), 0)})
        assert_equal(tuple(self.call("-getinfo")), (1, "", "error code: -1\nerror message:\nchain broke\n"))

    def addrinfo_and_generate(self):
        self.log("-addrinfo counts the five shown networks only")
        entries = [{"network": n} for n in ("ipv4", "ipv4", "ipv6", "onion", "i2p", "cjdns", "cjdns", "internal",
                                            "not_publicly_routable", "IPv4", "mars")]
        self.server.reply_rpc(entries)
        code, out, err = self.call("-addrinfo")
        assert_equal((code, err), (0, ""))
        assert_equal(json.loads(out), {"addresses_known": {"ipv4": 2, "ipv6": 1, "onion": 1, "i2p": 1, "cjdns": 2, "total": 7}})
        assert_equal(json.loads(self.server.requests[0]["body"])["params"], [0])
        assert_equal(json.loads(self.server.requests[0]["body"])["method"], "getnodeaddresses")
        self.server.reply_rpc([{"address": "1.2.3.4"}])
        assert_equal(tuple(self.call("-addrinfo")), (1, "", "error: -addrinfo requires veltrixd server to be running v22.0 and up\n"))
        self.server.reply_rpc([])
        assert_equal(tuple(self.call("-addrinfo", "x")), (1, "", "error: -addrinfo takes no arguments\n"))
        assert_equal(self.server.requests, [])

        self.log("-generate: getnewaddress first, then generatetoaddress with the address inserted")
        address = '{"result": "rvtr1qaddr", "error": null, "id": 1}'
        blocks = '{"result": ["h1"], "error": null, "id": 1}'
        for words, params in (([], [1, "rvtr1qaddr"]), (["5", "100"], [5, "rvtr1qaddr", 100]),
                              (["true"], [True, "rvtr1qaddr"])):
            self.server.reply_by_method({"getnewaddress": (200, address, 0), "generatetoaddress": (200, blocks, 0)})
            code, out, err = self.call("-generate", *words)
            assert_equal((code, err), (0, ""))
            assert_equal(json.loads(out), {"address": "rvtr1qaddr", "blocks": ["h1"]})
            sent = [json.loads(r["body"]) for r in self.server.requests]
            assert_equal([r["method"] for r in sent], ["getnewaddress", "generatetoaddress"])
            assert_equal(sent[1]["params"], params)
        for words, text in ((["0"], "the first argument (number of blocks to generate, default: 1) must be an integer value greater than zero"),
                            (["1", "2", "3"], "too many arguments (maximum 2 for nblocks and maxtries)")):
            self.server.reply_by_method({"getnewaddress": (200, address, 0)})
            assert_equal(tuple(self.call("-generate", *words)), (1, "", "error: %s\n" % text))
            assert_equal(len(self.server.requests), 1)
        self.server.reply_by_method({"getnewaddress": (200, address, 0),
                                     "generatetoaddress": (200, '{"result": null, "error": {"code": -8, "message": "bad"}, "id": 1}', 0)})
        assert_equal(tuple(self.call("-generate")), (8, "", "error code: -8\nerror message:\nbad\n"))
        self.server.reply_by_method({"getnewaddress": (200, '{"result": null, "error": {"code": -32601, "message": "Method not found"}, "id": 1}', 0)})
        assert_equal(tuple(self.call("-generate")), (89, "", "error code: -32601\nerror message:\nMethod not found\n"))
        assert_equal(len(self.server.requests), 1)

    def netinfo_batch(self, peers, version=310001, local=()):
        network = {"version": version, "protocolversion": 70016, "subversion": "/Veltrix:31.0.1/",
                   "localservicesnames": ["NETWORK", "WITNESS", "NETWORK_LIMITED", "P2P_V2"],
                   "networks": [{"name": n, "reachable": n != "i2p"} for n in ("ipv4", "ipv6", "onion", "i2p", "cjdns")],
                   "localaddresses": list(local)}
        return json.dumps([{"result": network, "error": None, "id": 1}, {"result": peers, "error": None, "id": 0}])

    @staticmethod
    def peer(pid, inbound, network="ipv4", ctype="outbound-full-relay", minping=None, **extra):
        now = int(time.time())
        p = {"id": pid, "addr": "10.0.0.%d:8333" % pid, "subver": "/Veltrix:31.0.1/", "connection_type": ctype,
             "network": network, "conntime": now - 600, "servicesnames": ["NETWORK", "WITNESS"], "inbound": inbound,
             "pingtime": 0.05, "last_block": 0, "lastrecv": now - 1, "lastsend": now - 2, "last_transaction": 0,
             "version": 70016, "bip152_hb_from": False, "bip152_hb_to": True}
        if minping is not None:
            p["minping"] = minping
        p.update(extra)
        return p

    def netinfo(self):
        self.log("-netinfo help without a server: 94 lines and one empty line")
        code, out, err = CLI(rpcport=free_port()).run("-netinfo", "help")
        assert_equal((code, err), (0, ""))
        lines = out.split("\n")
        assert_equal(len(lines), 96)
        assert_equal(lines[0], "-netinfo (level [outonly]) | help")
        assert_equal(lines[5], "An optional argument from 0 to 4 can be passed for different peers listings; values above 4 up to 255 are parsed as 4.")
        assert_equal(lines[90], "> watch --interval 1 --no-title veltrix-cli -netinfo 4")
        assert_equal(lines[93:], ["> veltrix-cli -netinfo help", "", ""])
        assert_equal(tuple(CLI(rpcport=free_port()).run("-netinfo", "h")), (0, out, ""))

        self.log("-netinfo arguments")
        level_error = "error: invalid -netinfo level argument: %s\nFor more information, run: veltrix-cli -netinfo help\n"
        peers = [self.peer(1, True, minping=0.3), self.peer(2, False, minping=0.1, mapped_as=4200000000),
                 self.peer(3, False, ctype="manual", network="onion"), self.peer(4, True, network="not_publicly_routable"),
                 self.peer(5, False, ctype="block-relay-only", minping=1000.5, network="ipv6"), self.peer(6, True, network="mars")]
        for words, expect in ((["9"], None), (["256"], level_error % "256"), (["+1"], level_error % "+1"),
                              (["1.5"], level_error % "1.5"),
                              (["0", "outonly"], "error: invalid -netinfo outonly argument: outonly\nThe outonly argument is only valid for a level greater than 0 (the first argument). For more information, run: veltrix-cli -netinfo help\n"),
                              (["1", "x"], "error: invalid -netinfo outonly argument: x\nFor more information, run: veltrix-cli -netinfo help\n"),
                              (["1", "o", "extra"], None)):
            self.server.reply(200, self.netinfo_batch(peers))
            code, out, err = self.call("-netinfo", *words)
            if expect is None:
                assert_equal((code, err), (0, ""), words)
            else:
                assert_equal((code, out, err), (1, "", expect), words)
                assert_equal(self.server.requests, [])

        self.log("-netinfo dashboards")
        self.server.reply(200, self.netinfo_batch(peers))
        code, out, err = self.call("-netinfo")
        assert_equal((code, err), (0, ""))
        assert out.startswith("Veltrix client v31.0.1 regtest - server 70016/Veltrix:31.0.1/\n\n"), out[:100]
        assert_in("\n         ipv4    ipv6   onion   cjdns     npr   total   block  manual\n"
                  "in          1       0       0       0       1       2\n"
                  "out         1       1       1       0       0       3       1       1\n"
                  "total       2       1       1       0       1       5\n\n"
                  "Local services: network, witness, network limited, p2p v2\n\nLocal addresses: n/a\n", "\n" + out + "\n")
        code, out, _ = self.call("-netinfo", "4")
        assert out.startswith("Veltrix client v31.0.1 regtest - server 70016/Veltrix:31.0.1/ - services nwl2\n\n"), out[:120]
        rows = peer_rows(out)
        assert_equal([r.split()[0] for r in rows], ["in", "in", "out", "out", "out"])
        # Inbound first, then by minimum ping with the unknown ping (-1) first.
        assert_equal([r.split()[-2 if "/" in r else -1] for r in rows][:2], ["10.0.0.4:8333", "10.0.0.1:8333"])
        assert_in(" asmap ", out)
        assert_in("4200000000", out)
        assert_in("10.0.0.2:8333", out)
        assert_in("70016/Veltrix:31.0.1/", out)
        ping_row = [r for r in rows if "10.0.0.5:" in r][0]
        assert_in("      -     50", ping_row)
        code, out, _ = self.call("-netinfo", "1", "outonly")
        rows = peer_rows(out)
        assert_equal([r.split()[0] for r in rows], ["out", "out", "out"])
        assert_in("\nin          1       0       0       0       1       2\n", out)

        self.server.reply(200, self.netinfo_batch([], local=[{"address": "1.2.3.4", "port": 8333, "score": 1}]))
        code, out, _ = self.call("-netinfo")
        assert out.endswith("Local addresses\n1.2.3.4     port   8333    score      1\n"), out[-100:]
        self.server.reply(200, self.netinfo_batch([], version=209899))
        assert_equal(tuple(self.call("-netinfo")), (1, "", "error: -netinfo requires veltrixd server to be running v0.21.0 and up\n"))


    def ipv6_host(self):
        try:
            server = Recorder("::1")
        except OSError:
            self.log("no IPv6 loopback: skipping the Host: ::1 case")
            return
        self.log("-rpcconnect=[::1]:PORT sends Host: ::1")
        try:
            server.reply_rpc(5)
            assert_equal(tuple(CLI(datadir=self.root).run(*self.auth, "-rpcconnect=[::1]:%d" % server.port, "getblockcount")),
                         (0, "5\n", ""))
            (req,) = server.requests
            assert_equal(req["headers"][0], ("Host", "::1"))
        finally:
            server.close()


def port_is_free(port):
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def peer_rows(dashboard):
    """The peer lines between the listing's header and its footer."""
    lines = dashboard.split("\n")
    start = next(i for i, line in enumerate(lines) if line.startswith("<->"))
    end = next(i for i in range(start + 1, len(lines)) if lines[i].startswith("                "))
    return lines[start + 1:end]


class WarmingServer(Recorder):
    """Answers -28 to the first `warmups` requests, then 7."""

    def __init__(self, port, warmups):
        http.server.ThreadingHTTPServer.__init__(self, ("127.0.0.1", port), WarmingHandler)
        self.warmups = warmups
        self.requests = 0
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()


class WarmingHandler(RecordingHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with self.server.lock:
            self.server.requests += 1
            warm = self.server.requests <= self.server.warmups
        body = ('{"result": null, "error": {"code": -28, "message": "Loading"}, "id": 1}' if warm
                else '{"result": 7, "error": null, "id": 1}').encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)


if __name__ == "__main__":
    CLITransportTest().main()
