#!/usr/bin/env python3
"""Start-up failures injected at several steps: Interrupt and Shutdown skip
what does not exist, write no mempool.dat, log "Shutdown in progress..." once
and remove the PID file only when this process created it."""

import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.messages import REGTEST_GENESIS_HASH, make_chain
from framework.test_framework import FunctionalTest, assert_equal, assert_in, assert_order

FOREIGN_PID = "4194303\n"


class NodeInitFailuresTest(FunctionalTest):
    def check_failed_start(self, node, args, message, pid_created):
        """Runs a start-up that must fail; checks its shutdown. A failure
        before the PID file exists comes before the log file, too: there the
        -shutdownnotify command shows that Interrupt ran."""
        pid_file = node.path("veltrixd.pid")
        os.makedirs(node.chain_dir, exist_ok=True)
        with open(pid_file, "w") as f:
            f.write(FOREIGN_PID)
        mark = os.path.join(self.root, "interrupted")
        if os.path.exists(mark):
            os.remove(mark)
        start = node.log_size()
        code, _, err = node.run(args + ["-shutdownnotify=touch " + mark], timeout=60)
        assert_equal(code, 1, args)
        assert_in(message, err)
        assert os.path.exists(mark), "Interrupt did not run"
        log = node.read_log(start)
        if pid_created:
            assert_order(log, [message, "Shutdown in progress...", "Shutdown done"])
            assert_equal(log.count("Shutdown in progress..."), 1)
        else:
            assert_equal(log, "")
        assert "Dumped mempool" not in log
        assert not os.path.exists(node.path("mempool.dat")), args
        if pid_created:
            assert not os.path.exists(pid_file), "PID file of this process left behind"
        else:
            with open(pid_file) as f:
                assert_equal(f.read(), FOREIGN_PID, "another process's PID file was touched")
            os.remove(pid_file)

    def run_test(self):
        node = self.add_node()

        self.log("a bad -maxuploadtarget, before the PID file exists")
        self.check_failed_start(node, ["-maxuploadtarget=lots"], "Unable to parse -maxuploadtarget: 'lots'",
                                pid_created=False)

        self.log("a bad -rpcauth, at server start")
        self.check_failed_start(node, ["-rpcauth=nonsense"], "Unable to start HTTP server. See debug log for details.",
                                pid_created=True)
        assert_in("Invalid -rpcauth argument.", node.read_log())

        self.log("an index that fails to initialise")
        node.start(["-txindex"]).wait_for_rpc()
        peer = self.connect_peer(node)
        peer.send_blocks(make_chain(REGTEST_GENESIS_HASH, 0, 5))
        self.wait_for_height(node, 5)
        node.wait_for_log("txindex is enabled", 60)
        peer.close()
        node.stop("rpc")
        # The index now points at a block the fresh chain does not know.
        for d in ("blocks", "chainstate"):
            shutil.rmtree(node.path(d))
        os.remove(node.path("mempool.dat"))
        self.check_failed_start(node, ["-txindex"], "best block of txindex not found. Please rebuild the index.",
                                pid_created=True)


if __name__ == "__main__":
    NodeInitFailuresTest().main()
