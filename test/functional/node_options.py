#!/usr/bin/env python3
"""One node's notification commands and RPC server options."""

import hashlib
import hmac
import http.client
import json
import os
import shutil
import socket
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.messages import REGTEST_GENESIS_HASH, make_chain
from framework.node import RPCClient, RPCError
from framework.test_framework import FunctionalTest, assert_equal, assert_in
from framework.util import wait_until


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


class NodeOptionsTest(FunctionalTest):
    def write_script(self, name, body):
        path = os.path.join(self.root, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body)
        os.chmod(path, 0o755)
        return path

    def run_test(self):
        self.test_notifications()
        self.test_servers()

    def test_notifications(self):
        got = os.path.join(self.root, "blocknotify.txt")
        notify = self.write_script("notify.sh", 'echo "$1 $2" >> "%s"\n' % got)
        started = os.path.join(self.root, "started")
        # Each shutdown command waits for the other to have begun: run one
        # after the other, the first would give up (after 30 s, far beyond
        # a start on a busy machine) and leave a failure mark.
        marks = os.path.join(self.root, "mark")
        wait_other = ('touch {m}.$1.begin; n=0; while [ ! -e {m}.$2.begin ] && [ $n -lt 600 ]; do sleep 0.05; '
                      'n=$((n+1)); done; if [ -e {m}.$2.begin ]; then touch {m}.$1.done; else touch {m}.$1.fail; fi\n'
                      ).format(m=marks)
        shutdown_cmd = self.write_script("shutdown.sh", wait_other)
        node = self.start_node(["-blocknotify=%s %%s %%s" % notify, "-startupnotify=touch " + started,
                                "-shutdownnotify=%s a b" % shutdown_cmd, "-shutdownnotify=%s b a" % shutdown_cmd])

        self.log("-startupnotify runs")
        wait_until(lambda: os.path.exists(started), 30, what="the start-up command")

        self.log("-blocknotify: once per new tip after initial block download, both %s replaced")
        peer = self.connect_peer(node)
        blocks = make_chain(REGTEST_GENESIS_HASH, 0, 6)
        # The first recent block ends initial block download.
        peer.send_blocks(blocks[:1])
        wait_until(lambda: self.chain_of(node) == [blocks[0].hash_hex()], 30)
        for block in blocks[1:]:
            peer.send_blocks([block])
        want = ["%s %s" % (b.hash_hex(), b.hash_hex()) for b in blocks[1:]]

        def lines():
            return [line for line in read(got).split("\n") if line]
        wait_until(lambda: set(want) <= set(lines()), 30, what="a notification for every new tip")
        seen = lines()
        first = "%s %s" % (blocks[0].hash_hex(), blocks[0].hash_hex())
        # The first block's tip may or may not come after the end of initial
        # block download; no tip is notified twice.
        assert_equal(sorted(line for line in seen if line != first), sorted(want))
        assert seen.count(first) <= 1

        self.log("Interrupt waits for both -shutdownnotify commands, run side by side")
        assert_equal(node.stop("sigterm"), 0)
        for who in ("a", "b"):
            assert os.path.exists(marks + ".%s.done" % who), who
            assert not os.path.exists(marks + ".%s.fail" % who), who

    def test_servers(self):
        self.log("rpcauth: the right password is let in, a wrong one gets 401")
        salt = "c0ffee"
        digest = hmac.new(salt.encode(), b"s3cret", hashlib.sha256).hexdigest()
        node = self.start_node(["-rpcauth=alice:%s$%s" % (salt, digest)])
        good = RPCClient(node.rpc_port, user="alice", password="s3cret")
        assert isinstance(good.uptime(), int)
        try:
            RPCClient(node.rpc_port, user="alice", password="wrong").uptime()
            raise AssertionError("a wrong password was let in")
        except RPCError as e:
            assert_equal(e.http_status, 401)

        self.log("curl with the cookie calls uptime")
        if shutil.which("curl"):
            with open(node.cookie_path) as f:
                cookie = f.read().strip()
            out = subprocess.run(["curl", "-s", "--user", cookie, "--data-binary",
                                  '{"jsonrpc":"2.0","id":"curl","method":"uptime","params":[]}',
                                  "-H", "content-type: application/json", "http://127.0.0.1:%d/" % node.rpc_port],
                                 capture_output=True, check=True, timeout=30).stdout
            reply = json.loads(out)
            assert_equal(reply["id"], "curl")
            assert isinstance(reply["result"], int)
        else:
            self.log("NOTE: no curl on this machine; its call was left out")
        assert_equal(node.stop("rpc"), 0)

        self.log("-server=0 binds no RPC port")
        node = self.add_node()
        node.start(["-server=0"])
        wait_until(lambda: self.chain_of(node) is not None, 60, what="the node's P2P port")
        try:
            node.rpc.uptime()
            raise AssertionError("RPC answered with -server=0")
        except (ConnectionRefusedError, http.client.HTTPException, RPCError, OSError):
            pass
        assert_equal(node.stop("sigterm"), 0)

        self.log("an RPC port taken on every bound address: exit 1 with the HTTP message")
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as blocker:
            blocker.bind(("127.0.0.1", node.rpc_port))
            blocker.listen()
            code, _, err = node.run(timeout=60)
        assert_equal(code, 1)
        assert_in("Unable to start HTTP server. See debug log for details.", err)


if __name__ == "__main__":
    NodeOptionsTest().main()
