#!/usr/bin/env python3
"""The wallet-facing cases of veltrix-cli against a regtest node: -getinfo's
wallet and balance lines, -rpcwallet with a blank in the name and with two
wallets loaded, -norpcwallet then, -generate, the conversion table against
the wallet commands' own arguments, and the wallet passphrase read from
standard input."""

import json
import os
import sys
from decimal import Decimal

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framework.cli import CLI, check_conversions
from framework.wallets import make_wallet
from framework.test_framework import FunctionalTest, assert_equal, assert_in, assert_not_in

SEVERAL = ("Multiple wallets are loaded. Please select which wallet to use by requesting the RPC through the "
           "/wallet/<walletname> URI path. Or for the CLI, specify the \"-rpcwallet=<walletname>\" option before "
           "the command (run \"veltrix-cli -h\" for help or \"veltrix-cli listwallets\" to see which wallets are "
           "currently loaded).")


def lines_from(out, first):
    lines = out.split("\n")
    return lines[lines.index(first):]


def parse_result(out):
    """The client prints strings bare and nothing for null."""
    if out == "":
        return None
    try:
        return json.loads(out)
    except ValueError:
        return out.rstrip("\n")


class CLIWalletTest(FunctionalTest):
    def run_test(self):
        node = self.start_node(["-fallbackfee=0.0002"])
        self.node = node
        rpc = node.rpc
        cli = CLI.for_node(node)
        rpc.createwallet("a b")
        ab = node.wallet("a b")

        self.log("-getinfo with one wallet: its name, key pool and balance")
        code, out, err = cli.run("-getinfo", "-color=never")
        assert_equal((code, err), (0, ""))
        info = ab.getwalletinfo()
        tail = lines_from(out, "Wallet: a b")
        assert_equal(tail[:4], ["Wallet: a b", "Keypool size: %d" % info["keypoolsize"], "Balance: 0.00000000", ""])
        assert_not_in("Unlocked until", out)
        assert_not_in("Balances", out)

        self.log("-generate mines to a new wallet address and prints address and blocks")
        code, out, err = cli.run("-generate")
        assert_equal((code, err), (0, ""))
        assert_equal(list(json.loads(out)), ["address", "blocks"])
        one = json.loads(out)
        assert_equal(len(one["blocks"]), 1)
        assert ab.getaddressinfo(one["address"])["ismine"]
        code, out, err = cli.run("-generate", "3", "1000000")
        assert_equal(code, 0, err)
        three = json.loads(out)
        assert_equal(len(three["blocks"]), 3)
        assert three["address"] != one["address"]
        assert_equal(rpc.getbestblockhash(), three["blocks"][-1])
        code, out, err = cli.run("-generate", "97")
        assert_equal(code, 0, err)

        self.log("-rpcwallet reaches a wallet whose name holds a blank")
        code, out, err = cli.run("-rpcwallet=a b", "getbalance")
        assert_equal((code, err), (0, ""))
        assert_equal(Decimal(out.strip()), Decimal(str(ab.getbalance())))
        assert Decimal(out.strip()) > 0

        self.log("the conversion table against the wallet commands, with a wallet loaded")
        assert_equal(check_conversions(ab), [])
        # Converted wallet arguments reach the commands as numbers, booleans and JSON.
        to = ab.getnewaddress()
        utxo = ab.listunspent()[0]
        outpoint = json.dumps([{"txid": utxo["txid"], "vout": utxo["vout"]}])
        cases = [
            (["listtransactions", "*", "2", "0", "true"], lambda r: len(r) == 2),
            (["-named", "listtransactions", "count=1", "include_watchonly=false"], lambda r: len(r) == 1),
            (["listunspent", "1", "9999999", "[]", "true", '{"minimumAmount": 1}'], lambda r: len(r) > 0),
            (["getreceivedbyaddress", to, "0"], lambda r: r == 0),
            (["lockunspent", "false", outpoint, "true"], lambda r: r is True),
            (["listlockunspent"], lambda r: r == json.loads(outpoint)),
            (["lockunspent", "true", outpoint], lambda r: r is True),
            (["keypoolrefill", "1100"], lambda r: r is None),
            (["sendtoaddress", to, "1.5", "", "", "false", "true"], lambda r: len(r) == 64),
            (["sendmany", "", '{"%s": 0.25}' % to, "1", "", "[]", "true"], lambda r: len(r) == 64),
            (["walletcreatefundedpsbt", "[]", '[{"%s": 1}]' % to, "0", '{"replaceable": true}', "true"],
             lambda r: r["psbt"]),
            (["send", '{"%s": 0.5}' % to, "null", "unset", "null", '{"add_to_wallet": false}'],
             lambda r: r["complete"] and "hex" in r),
            (["createwallet", "bare", "true", "true"], lambda r: r["name"] == "bare"),
        ]
        for args, check in cases:
            code, out, err = cli.run("-rpcwallet=a b", *args)
            assert_equal((code, err), (0, ""), args)
            result = parse_result(out)
            assert check(result), (args, out)
        # Four receive descriptors, each topped up to 1100.
        assert_equal(ab.getwalletinfo()["keypoolsize"], 4400)
        bare = node.wallet("bare").getwalletinfo()
        assert_equal((bare["private_keys_enabled"], bare["keypoolsize"]), (False, 0))
        rpc.unloadwallet("bare")

        self.log("two wallets: -getinfo lists the balances right-aligned; -norpcwallet gives -19")
        rpc.createwallet("zero")
        rpc.createwallet("rich")
        rich = node.wallet("rich")
        ab.sendtoaddress(rich.getnewaddress(), "12345.6789")
        code, out, err = cli.run("-rpcwallet=a b", "-generate")
        assert_equal(code, 0, err)
        rpc.unloadwallet("a b")
        code, out, err = cli.run("-getinfo", "-color=never")
        assert_equal(code, 0, err)
        names = rpc.listwallets()
        width = {"zero": "    0.00000000 zero", "rich": "12345.67890000 rich"}
        assert_equal(lines_from(out, "Balances")[:4], ["Balances"] + [width[n] for n in names] + [""])
        assert_not_in("Wallet: ", out)
        code, out, err = cli.run("-norpcwallet", "getbalance")
        assert_equal((code, out), (19, ""))
        assert_equal(err, "error code: -19\nerror message:\n" + SEVERAL + "\n")
        for name in names:
            code, out, err = cli.run("-rpcwallet=" + name, "getwalletinfo")
            assert_equal((code, err), (0, ""))
            assert_equal(json.loads(out)["walletname"], name)
        code, out, err = cli.run("-rpcwallet=nosuch", "getwalletinfo")
        assert_equal((code, out), (18, ""))
        assert err.startswith("error code: -18\n"), err
        # Ten-character balances keep the narrowest column.
        rpc.unloadwallet("rich")
        rpc.createwallet("zz")
        code, out, err = cli.run("-getinfo", "-color=never")
        assert_equal(code, 0, err)
        names = rpc.listwallets()
        assert_equal(lines_from(out, "Balances")[:4], ["Balances"] + ["0.00000000 " + n for n in names] + [""])
        rpc.unloadwallet("zz")
        rpc.unloadwallet("zero")

        self.log("-stdinwalletpassphrase unlocks and changes the passphrase from piped input")
        first, second = "pass-one-7c1f", "pass-two-93ae"
        rpc.createwallet("enc", False, False, first)
        enc = node.wallet("enc")
        enc.walletlock()
        code, out, err = cli.run("-rpcwallet=enc", "-stdinwalletpassphrase", "getbalance", stdin=first + "\n")
        assert_equal((code, out), (1, ""))
        assert_equal(err, "error: -stdinwalletpassphrase is only applicable for walletpassphrase(change)\n")
        code, out, err = cli.run("-rpcwallet=enc", "-stdinwalletpassphrase", "walletpassphrase", "60",
                                 stdin=first + "\n")
        assert_equal((code, out, err), (0, "", ""))
        assert enc.getwalletinfo()["unlocked_until"] > 0
        code, out, err = cli.run("-getinfo", "-color=never")
        assert_equal(code, 0, err)
        tail = lines_from(out, "Wallet: enc")
        assert_equal(tail[2], "Unlocked until: %d" % enc.getwalletinfo()["unlocked_until"])
        assert tail[3].startswith("Balance: "), tail
        enc.walletlock()
        code, out, err = cli.run("-rpcwallet=enc", "-stdinwalletpassphrase", "-stdin", "walletpassphrasechange",
                                 stdin=first + "\n" + second + "\n")
        assert_equal((code, out, err), (0, "", ""))
        # Long enough that the wallet cannot lock again before it is read.
        enc.walletpassphrase(second, 600)
        assert enc.getwalletinfo()["unlocked_until"] > 0
        enc.walletlock()
        rpc.unloadwallet("enc")

        self.log("the default wallet: -getinfo shows its empty name quoted; -rpcwallet= reaches it")
        # createwallet refuses an empty name: the file is made beside the node, then loaded.
        code, err = make_wallet(node.datadir, "")
        assert_equal(code, 0, err)
        rpc.loadwallet("")
        code, out, err = cli.run("-getinfo", "-color=never")
        assert_equal(code, 0, err)
        assert_equal(lines_from(out, 'Wallet: ""')[1], "Keypool size: %d" % node.wallet("").getwalletinfo()["keypoolsize"])
        rpc.createwallet("second")
        code, out, err = cli.run("-rpcwallet=", "getwalletinfo")
        assert_equal((code, err), (0, ""))
        assert_equal(json.loads(out)["walletname"], "")
        log = node.read_log()
        for secret in (first, second):
            assert_not_in(secret, log)


if __name__ == "__main__":
    CLIWalletTest().main()
