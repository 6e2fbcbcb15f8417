"""Wallet files for the functional tests: made before a node starts by the
test-only make_wallet program, read and damaged with sqlite3; and what the
tests compare of running wallets."""

import hashlib
import os
import re
import sqlite3
import subprocess
import threading

from .node import RPCClient, RPCError
from .util import Hold, background, open_descriptor, wait_until


def make_wallet_path():
    path = os.environ.get("VELTRIX_MAKE_WALLET")
    if path:
        path = os.path.abspath(path)
    if not path:
        here = os.path.dirname(os.path.abspath(__file__))
        path = os.path.join(here, "..", "..", "..", "build", "test", "functional", "make_wallet")
    return path


MAKE_WALLET = make_wallet_path()


def make_wallet(datadir, name, *extra):
    """Creates the regtest wallet `name` under datadir; returns (status, stderr)."""
    proc = subprocess.run([MAKE_WALLET, datadir, name] + list(extra), capture_output=True, timeout=300)
    return proc.returncode, proc.stderr.decode("utf-8", "replace")


def wallet_output(datadir, name, *extra):
    """Runs make_wallet and returns its standard output; fails on an error."""
    proc = subprocess.run([MAKE_WALLET, datadir, name] + list(extra), capture_output=True, timeout=300)
    assert proc.returncode == 0, proc.stderr.decode("utf-8", "replace")
    return proc.stdout.decode()


def open_wallet(datadir, name):
    return make_wallet(datadir, name, "--open")


# A dump file's last line: "checksum," and this of all the text before it.
def checksum(text):
    return hashlib.sha256(hashlib.sha256(text.encode()).digest()).hexdigest()


def with_checksum(body):
    return body + "checksum,%s\n" % checksum(body)


def record_key(kind, *parts):
    """A record key: the type and each part as a length-prefixed string."""
    out = b""
    for p in (kind,) + parts:
        b = p.encode() if isinstance(p, str) else p
        assert len(b) < 253
        out += bytes([len(b)]) + b
    return out


def filler_lines(count):
    """Dump lines of `count` records of a type no wallet reads."""
    return "".join("%s,%064x\n" % (record_key("zfiller", i.to_bytes(4, "big")).hex(), i) for i in range(count))


def restore_committed(pid, dump, wallet_file):
    """Whether createfromdump (process pid) of dump into wallet_file has
    committed every record and loads them: it closes the dump then."""
    return os.path.exists(wallet_file) and open_descriptor(pid, dump) is None


def records(path):
    db = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
    try:
        return dict(db.execute("SELECT key, value FROM main").fetchall())
    finally:
        db.close()


def set_record(path, key, value):
    db = sqlite3.connect(path)
    try:
        db.execute("INSERT OR REPLACE INTO main VALUES (?, ?)", (key, value))
        db.commit()
    finally:
        db.close()


def integrity(path):
    db = sqlite3.connect(path)
    try:
        return db.execute("PRAGMA integrity_check").fetchone()[0]
    finally:
        db.close()


def start_paying_wallets(test, coinbases):
    """A node with wallets "w" and "other", "w" holding `coinbases` mature
    coinbases, stopped again: for tests that restart it their own way."""
    from .mining import mine
    node = test.start_node(["-fallbackfee=0.0002"])
    test.node = node
    node.rpc.createwallet("w")
    node.rpc.createwallet("other")
    node.rpc.generatetoaddress(coinbases, node.wallet("w").getnewaddress())
    mine(node, 101)
    node.stop()
    return node


def history(wallet):
    """listtransactions without the members that tell when the wallet saw
    a transaction."""
    entries = wallet.listtransactions("*", 100000)
    for e in entries:
        e.pop("time")
        e.pop("timereceived")
    return sorted(entries, key=lambda e: (e["txid"], e["vout"], e["category"]))


def wallet_state(wallet):
    """What two wallets with the same coins show alike: balances, the
    transaction count and the history."""
    info = wallet.getwalletinfo()
    return {"balances": wallet.getbalances()["mine"], "txcount": info["txcount"], "history": history(wallet)}


def labelled_state(wallet):
    """wallet_state with the addresses of each label."""
    seen = wallet_state(wallet)
    seen["labels"] = {label: sorted(wallet.getaddressesbylabel(label)) for label in wallet.listlabels()}
    return seen


def state_summary(seen):
    """A labelled_state in a line, for failure messages."""
    return "%d transactions, %d entries, balances %s, labels %s" % (
        seen["txcount"], len(seen["history"]), seen["balances"],
        {label: len(addresses) for label, addresses in seen["labels"].items()})


def descriptor_set(wallet):
    return frozenset(d["desc"] for d in wallet.listdescriptors()["descriptors"])


def inputs_of(node, txid):
    """The outpoints a transaction the node knows spends."""
    return {(i["txid"], i["vout"]) for i in node.rpc.getrawtransaction(txid, True)["vin"]}


def signing_descriptors(*wallets):
    """The wallets' private descriptors for descriptorprocesspsbt, each
    ranged one up to the index it has handed out: the default range of 1000
    keys each is slow to derive under the sanitizers."""
    return [{"desc": d["desc"], "range": [0, d["next_index"]]} if "range" in d else d["desc"]
            for wallet in wallets for d in wallet.listdescriptors(True)["descriptors"]]


def imported_copy(node, wallet, name):
    """A blank wallet `name` holding the private descriptors of `wallet`,
    imported from time 0: it knows only what the chain and the mempool tell
    of them now."""
    node.rpc.call_named("createwallet", wallet_name=name, blank=True)
    copy = node.wallet(name)
    requests = [{"desc": d["desc"], "timestamp": 0, "active": d["active"], "internal": d["internal"],
                 "range": d["range"], "next_index": d["next_index"]}
                for d in wallet.listdescriptors(True)["descriptors"]]
    assert all(r["success"] for r in copy.importdescriptors(requests))
    return copy


def coin_view(wallet, txids):
    """What a wallet tells of its coins: its balances, its unspent outputs,
    and the depth, block and trust of each of `txids`."""
    unspent = sorted((u["txid"], u["vout"], u["amount"], u["confirmations"], u["safe"])
                     for u in wallet.listunspent(0))
    depths = {}
    for txid in txids:
        try:
            tx = wallet.gettransaction(txid)
        except RPCError as e:
            # Unknown to this wallet: shown as missing, not thrown.
            if e.code != -5:
                raise
            depths[txid] = None
            continue
        depths[txid] = (tx["confirmations"], tx.get("blockhash"), tx.get("trusted"))
    return {"balances": wallet.getbalances()["mine"], "unspent": unspent, "transactions": depths}


def assert_matches_import(node, wallet, name):
    """`wallet` shows the coins of a copy of it imported from 0 (named
    `name`, unloaded again), and each of the copy's transactions at the same
    depth in the same block: whatever else it remembers, it counts nothing
    the chain and the mempool do not hold."""
    node.rpc.syncwithvalidationinterfacequeue()
    copy = imported_copy(node, wallet, name)
    txids = sorted({e["txid"] for e in copy.listtransactions("*", 100000)})
    expected = coin_view(copy, txids)
    node.rpc.unloadwallet(name)
    got = coin_view(wallet, txids)
    if got != expected:
        raise AssertionError("the wallet shows %r; a copy imported from 0 shows %r" % (got, expected))


def assert_matches_import_across_restarts(node, name):
    """assert_matches_import for wallet `name` at the tip, after a clean
    restart and after SIGKILL and a restart, each once the node is back at
    the tip; the node never stops on its own."""
    tip = node.rpc.getbestblockhash()
    assert_matches_import(node, node.wallet(name), name + "_copy")
    for how, status in (("rpc", 0), ("sigkill", -9)):
        assert node.running(), "the node stopped"
        stopped = node.stop(how)
        assert stopped == status, "node stopped by %s with status %s" % (how, stopped)
        node.start().wait_for_rpc()
        wait_until(lambda: node.rpc.getbestblockhash() == tip, what="the node back at its tip")
        node.rpc.loadwallet(name)
        assert_matches_import(node, node.wallet(name), "%s_copy_%s" % (name, how))
    assert node.running(), "the node stopped"


def owe_scan(node, wallet, name, height):
    """Leaves wallet `name` owing a scan from `height`: its rescanblockchain
    from there is held at its first block (-test=hold) and aborted."""
    with Hold(node.chain_dir, "scan_%s_%d" % (name, height)) as hold:
        worker, answer = background(lambda: wallet.rescanblockchain(height))
        hold.wait()
        wallet.abortrescan()
        hold.release()
        worker.join()
    if answer != {"error": (-1, "Rescan aborted.")}:
        raise AssertionError("the rescan of %s answered %r, not its abort" % (name, answer))


# The load loops' node: the block index and mempool checked after every
# change, a small key pool so that a load is quick, and every line logged,
# so that a failed loop shows what each of its loads did.
CHURN_ARGS = ["-logratelimit=0", "-checkblockindex=1", "-checkmempool=1", "-keypool=20", "-fallbackfee=0.0002"]


CHAIN_LINES = re.compile(r"\] (UpdateTip|InvalidChainFound|CreateNewBlock\(\)):")


def churn_load_and_chain(node, name, loads, depth=20, max_switches=20000, ahead=10):
    """Two clients at once: one unloads and loads wallet `name` `loads`
    times, the other invalidates the block `depth` below the tip and
    reconsiders it until the first is done (at most `max_switches` times),
    never more than `ahead` switches a load: an unload waits for every
    queued notification, and a switcher running free would keep the queue
    full under load. Returns (loads, switches) done; fails on any error, a
    lost connection included. The chain is back at its tip after."""
    tip_height = node.rpc.getblockcount()
    tip = node.rpc.getbestblockhash()
    cut = node.rpc.getblockhash(tip_height - depth + 1)
    wallets, chain = (RPCClient(node.rpc_port, node.cookie_path) for _ in range(2))
    done = {"loads": 0, "switches": 0, "over": False}
    progress = threading.Condition()

    def loading():
        try:
            for _ in range(loads):
                wallets.unloadwallet(name)
                wallets.loadwallet(name)
                with progress:
                    done["loads"] += 1
                    progress.notify_all()
        finally:
            with progress:
                done["over"] = True
                progress.notify_all()

    def switching():
        while done["switches"] < max_switches:
            with progress:
                progress.wait_for(lambda: done["over"] or done["switches"] < ahead * (done["loads"] + 1))
                if done["over"]:
                    return
            chain.invalidateblock(cut)
            chain.reconsiderblock(cut)
            done["switches"] += 1

    stalled = {}

    def watching():
        # Where the node's threads wait while a load is stuck, taken before
        # its client gives up on the call (60 s): after, they may have moved.
        seen = -1
        while True:
            with progress:
                moved = progress.wait_for(lambda: done["over"] or done["loads"] != seen, timeout=40)
                if done["over"]:
                    return
                seen = done["loads"]
            if not moved:
                stalled["stacks"] = node.thread_stacks()
                return

    watcher = threading.Thread(target=watching)
    watcher.start()
    loader, loaded = background(loading)
    switcher, switched = background(switching)
    loader.join()
    switcher.join()
    watcher.join()
    for what, outcome in (("the loads", loaded), ("the chain switches", switched)):
        if set(outcome) != {"result"}:
            # A call that never answered: where each thread of the node waits,
            # and what the loads and the GUI last logged (the chain's own
            # lines would fill the tail the failure report shows).
            display = getattr(node, "display", None)
            if display is not None:
                # A box left open on the GUI would hold the unloaded wallet.
                print("---- the screen ----\n%s" % display.failure_report("churn"), flush=True)
            if stalled.get("stacks"):
                print("---- the node's threads 40 s into the stuck load ----\n%s" % stalled["stacks"], flush=True)
            stacks = node.thread_stacks()
            if stacks:
                print("---- the node's threads ----\n%s" % stacks, flush=True)
            lines = [line for line in node.read_log().splitlines() if not CHAIN_LINES.search(line)]
            print("---- the node's last lines but the chain's ----\n%s" % "\n".join(lines[-300:]), flush=True)
            raise AssertionError("%s failed after %d loads and %d switches: %r; the node's exit status: %s" % (
                what, done["loads"], done["switches"], outcome, node.process.poll()))
    wait_until(lambda: node.rpc.getbestblockhash() == tip, what="the chain back at its tip")
    return done["loads"], done["switches"]
