#!/usr/bin/env python3
"""veltrix-cli against a server of the test that misbehaves on purpose: a
reply that never ends (body, one header line, many header lines), a drip of
one byte a second, answers of the wrong shape, error messages that are huge
or full of terminal escapes, a server that closes at once or is not HTTP,
and one that never takes the connection.
Each run is held to an address-space limit and ends on its own with a
message saying what the server did and a non-zero status."""

import json
import os
import socket
import socketserver
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.cli import CLI
from framework.test_framework import FunctionalTest, assert_equal, assert_in, assert_not_in
from framework.util import address_space_limit

# The client's limits, as its messages name them.
MAX_BODY = 1 << 30
MAX_HEADERS = 8192
# The client holds at most one body of MAX_BODY; everything else it needs is
# far below the rest of this.
MEMORY_LIMIT = MAX_BODY + (768 << 20)
OK_HEADERS = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
CONNECT_TAIL = ("\n\nMake sure the veltrixd server is running and that you are connecting to the correct RPC port.\n"
                "Use \"veltrix-cli -help\" for more info.")


limit_memory = address_space_limit(MEMORY_LIMIT)


class Hostile(socketserver.ThreadingTCPServer):
    """Reads each request whole, then lets `self.behaviour(sock)` answer."""
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), HostileHandler)
        self.behaviour = None
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    @property
    def port(self):
        return self.server_address[1]

    def close(self):
        self.shutdown()
        self.server_close()


class HostileHandler(socketserver.BaseRequestHandler):
    def handle(self):
        sock = self.request
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(65536)
            if not chunk:
                return
            data += chunk
        head, body = data.split(b"\r\n\r\n", 1)
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        while len(body) < length:
            chunk = sock.recv(65536)
            if not chunk:
                return
            body += chunk
        try:
            self.server.behaviour(sock)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the client gave up, as it should


def endless(prefix, piece):
    """Sends prefix, then piece after piece until the client leaves."""
    def behave(sock):
        sock.sendall(prefix)
        while True:
            sock.sendall(piece)
    return behave


def drip(prefix):
    """Sends prefix, then one byte a second until the client leaves."""
    def behave(sock):
        sock.sendall(prefix)
        while True:
            sock.sendall(b" ")
            time.sleep(1)  # the misbehaving server's pace, not a wait of the test
    return behave


def answer(body):
    def behave(sock):
        data = body if isinstance(body, bytes) else body.encode()
        sock.sendall(OK_HEADERS + b"Content-Length: %d\r\n\r\n" % len(data) + data)
    return behave


def close_at_once(sock):
    sock.shutdown(socket.SHUT_RDWR)


def not_http(sock):
    sock.sendall(b"HELLO THERE\r\n\r\n")


class CLIHostileServerTest(FunctionalTest):
    def run_test(self):
        self.server = Hostile()
        try:
            self.cli = CLI(datadir=self.root, rpcport=self.server.port)
            self.server_text = "127.0.0.1:%d" % self.server.port
            self.transport()
            self.reply_shapes()
            self.error_texts()
        finally:
            self.server.close()

    def call(self, behaviour, *args):
        self.server.behaviour = behaviour
        return self.finish(self.cli.start("-rpcuser=u", "-rpcpassword=p", *args, preexec_fn=limit_memory))

    @staticmethod
    def finish(proc):
        # A bound against a client that never ends, far above any run's length.
        try:
            return CLI.finish(proc, timeout=120)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()
            raise AssertionError("veltrix-cli did not end")

    def transport(self):
        server = self.server_text
        body = "error: The server %s sent a reply body larger than the client's limit of %d bytes\n" % (server, MAX_BODY)
        # The library tells headers past the limit from invalid ones no better.
        headers = ("error: The server %s sent a status line or headers that are not HTTP or longer than the client's "
                   "limit of %d bytes\n" % (server, MAX_HEADERS))
        timed_out = "error: The server %s sent no complete reply in 3 s (-rpcclienttimeout)\n" % server
        cases = [
            ("an endless body without a length", endless(OK_HEADERS + b"\r\n", b" " * (1 << 20)), [], body),
            ("an endless chunked body", endless(OK_HEADERS + b"Transfer-Encoding: chunked\r\n\r\n",
                                                b"100000\r\n" + b" " * (1 << 20) + b"\r\n"), [], body),
            ("a length above the limit", endless(OK_HEADERS + b"Content-Length: %d\r\n\r\n" % (MAX_BODY + 1),
                                                 b" " * (1 << 20)), [], body),
            ("one endless header line", endless(OK_HEADERS + b"X-Long: ", b"a" * 65536), [], headers),
            ("endless header lines", endless(OK_HEADERS, b"X-Many: a\r\n" * 4096), [], headers),
            ("an endless status line", endless(b"HTTP/1.1 200 ", b"O" * 65536), [], headers),
            ("a body drip under -rpcclienttimeout=3", drip(OK_HEADERS + b"Content-Length: 1000000\r\n\r\n"),
             ["-rpcclienttimeout=3"], timed_out),
            ("a header drip under -rpcclienttimeout=3", drip(OK_HEADERS + b"X-Slow: "), ["-rpcclienttimeout=3"],
             timed_out),
            ("a server that closes at once", close_at_once, [],
             "error: The server %s closed the connection without a reply\n" % server),
            ("a server that is not HTTP", not_http, [], headers),
            ("a server that closes at once, with -rpcwait", close_at_once, ["-rpcwait", "-rpcwaittimeout=1"],
             "error: timeout on transient error: The server %s closed the connection without a reply\n" % server),
        ]
        for what, behaviour, args, err in cases:
            self.log(what)
            assert_equal(tuple(self.call(behaviour, *args, "getblockcount")), (1, "", err), what)

        self.log("a listener whose accept queue is full: no connection within -rpcclienttimeout=2")
        with socket.socket() as full:
            full.bind(("127.0.0.1", 0))
            full.listen(0)
            port = full.getsockname()[1]
            # Started without waiting: the queue takes one; the kernel drops the rest.
            fillers = [socket.socket() for _ in range(3)]
            for filler in fillers:
                filler.setblocking(False)
                filler.connect_ex(("127.0.0.1", port))
            try:
                proc = CLI(datadir=self.root, rpcport=port).start("-rpcuser=u", "-rpcpassword=p", "-rpcclienttimeout=2",
                                                                 "getblockcount", preexec_fn=limit_memory)
                assert_equal(tuple(self.finish(proc)),
                             (1, "", "error: Could not connect to the server 127.0.0.1:%d in 2 s (-rpcclienttimeout)%s\n"
                                     % (port, CONNECT_TAIL)))
            finally:
                for filler in fillers:
                    filler.close()

    def reply_shapes(self):
        cases = [
            ('{"error": {}}', 1, "error: The server's error has neither a code nor a message: {}\n"),
            ('{"id": 1}', 1, "error: The server's reply has neither a result nor an error\n"),
            ('{"jsonrpc": "2.0", "result": 5, "id": 1}', 0, None),
            ('{"result": 5, "error": null, "id": 2}', 1, "error: The server's reply has the id 2, not the request's id 1\n"),
            ('{"result": 5, "error": null}', 1, "error: The server's reply has the id null, not the request's id 1\n"),
            ('{"result": 5, "error": null, "id": "1"}', 1,
             "error: The server's reply has the id \"1\", not the request's id 1\n"),
            # A real error keeps its code, also with the null id of a request the server could not read.
            ('{"result": null, "error": {"code": -32700, "message": "Parse error"}, "id": null}', 188,
             "error code: -32700\nerror message:\nParse error\n"),
        ]
        for body, code, err in cases:
            self.log("a reply %s" % body)
            result = self.call(answer(body), "getblockcount")
            if err is None:
                assert_equal(tuple(result), (0, "5\n", ""), body)
            else:
                assert_equal(tuple(result), (code, "", err), body)

    def error_texts(self):
        self.log("an error message of 50 MB is cut to a few screenfuls, with its length")
        message = "m" * (50 << 20)
        code, out, err = self.call(answer(json.dumps({"result": None, "error": {"code": -5, "message": message},
                                                      "id": 1})), "getblockcount")
        assert_equal((code, out), (5, ""))
        assert err.startswith("error code: -5\nerror message:\nmmmm"), err[:100]
        assert err.endswith("m... (%d bytes in all)\n" % len(message)), err[-100:]
        assert len(err) < 40000, len(err)

        self.log("escape sequences and NUL bytes in an error are shown escaped, line feeds kept")
        message = "red \x1b[31mALERT\x1b[0m\x00 and \x9b2J\r\nline two"
        code, out, err = self.call(answer(json.dumps({"result": None, "error": {"code": -8, "message": message},
                                                      "id": 1})), "getblockcount")
        assert_equal((code, out), (8, ""))
        assert_equal(err, "error code: -8\nerror message:\nred \\x1b[31mALERT\\x1b[0m\\x00 and \\xc2\\x9b2J\\x0d\n"
                          "line two\n")
        self.log("a 503 body the same way")
        body = b"busy \x1b[2J" + b"b" * 100000
        result = self.call(lambda sock: sock.sendall(b"HTTP/1.1 503 Busy\r\nConnection: close\r\nContent-Length: %d"
                                                     b"\r\n\r\n" % len(body) + body), "getblockcount")
        assert_equal((result.code, result.out), (1, ""))
        assert result.err.startswith("error: Server response: busy \\x1b[2Jbbb"), result.err[:100]
        assert_not_in("\x1b", result.err)
        assert_in("... (%d bytes in all)" % len(body), result.err)

        self.log("a result that is data is printed whole, as it came")
        result = "r\x1b" * 100000
        code, out, err = self.call(answer(json.dumps({"result": result, "error": None, "id": 1})), "getblockcount")
        assert_equal((code, out, err), (0, result + "\n", ""))


if __name__ == "__main__":
    CLIHostileServerTest().main()
