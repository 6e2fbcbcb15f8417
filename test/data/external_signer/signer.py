#!/usr/bin/env python3
# A stand-in external signer for the tests. The first argument picks its
# behaviour; the rest is the request as the node sends it.
import base64
import json
import sys

mode = sys.argv[1]
args = sys.argv[2:]

# "replay DIR": every call is appended to DIR/calls as one JSON line (its
# arguments and, for --stdin, what it read); the reply is DIR/<request>
# (enumerate, displayaddress, getdescriptors or signtx) as written, and
# DIR/<request>.exit, when present, holds the exit status.
# "await DIR" is the same, except that a signtx reply not written yet is
# waited for (a minute at most): the test writes it once it has read the
# request in DIR/calls, as a device would answer after signing.
if mode in ("replay", "await"):
    import os
    folder = args[0]
    args = args[1:]
    stdin = sys.stdin.read() if "--stdin" in args else None
    request = "signtx" if stdin is not None else next(
        (a for a in args if a in ("enumerate", "displayaddress", "getdescriptors")), "unknown")
    with open(os.path.join(folder, "calls"), "a") as log:
        log.write(json.dumps({"args": args, "stdin": stdin}) + "\n")
    path = os.path.join(folder, request)
    if mode == "await" and request == "signtx":
        import time
        deadline = time.monotonic() + 60
        while not os.path.exists(path) and time.monotonic() < deadline:
            time.sleep(0.01)
    if os.path.exists(path):
        with open(path) as f:
            sys.stdout.write(f.read())
    status = 0
    if os.path.exists(path + ".exit"):
        with open(path + ".exit") as f:
            status = int(f.read())
    sys.exit(status)


def reply(obj):
    print(json.dumps(obj))
    print('{"second": "line"}')
    sys.exit(0)


if mode == "badjson":
    print("this is not json")
    sys.exit(0)
if mode == "exit3":
    sys.stderr.write("device unplugged\nsecond line\n")
    print('{"ignored": true}')
    sys.exit(3)

# Modes of one signer with real regtest descriptors (a test key's tpub):
# "descriptors" answers both sides, "nointernal" leaves out "internal",
# "baddesc" adds a descriptor that does not parse. "none" lists no signer.
DESC_MODES = ("descriptors", "nointernal", "baddesc")
TPUB = ("tpubD6NzVbkrYhZ4XgiXtGrdW5XDAPFCL9h7we1vwNCpn8tGbBcgfVYjXyhWo4E1xkh56hjod1Rh"
        "GjxbaTLV3X4FyWuejifB9jusQ46QzG87VKp")


def descriptors(chain):
    return ["pkh([3442193e/44h/1h/0h]%s/%d/*)" % (TPUB, chain),
            "sh(wpkh([3442193e/49h/1h/0h]%s/%d/*))" % (TPUB, chain),
            "wpkh([3442193e/84h/1h/0h]%s/%d/*)" % (TPUB, chain),
            "tr([3442193e/86h/1h/0h]%s/%d/*)" % (TPUB, chain)]


if "enumerate" in args:
    if mode in DESC_MODES:
        reply([{"fingerprint": "3442193e", "model": "test"}])
    if mode == "none":
        reply([])
    if mode == "error":
        reply([{"error": "no device"}])
    if mode == "notarray":
        reply({"fingerprint": "00000001"})
    reply([{"fingerprint": "00000001", "model": "trezor_t"},
           {"fingerprint": "00000001", "model": "again"},
           {"fingerprint": "00000002", "model": ""},
           {"fingerprint": "00000003", "model": 7}])

if "displayaddress" in args:
    reply({"address": args[args.index("--desc") + 1], "args": args})

if "getdescriptors" in args:
    if mode in DESC_MODES:
        # combo() has no single output type.
        receive = descriptors(0) + ["combo(%s/0/*)" % TPUB]
        if mode == "baddesc":
            receive.append("wpkh(nonsense)")
        res = {"receive": receive}
        if mode != "nointernal":
            res["internal"] = descriptors(1)
        reply(res)
    reply({"receive": ["wpkh(...)"], "internal": [], "args": args})

if "--stdin" in args:
    request = sys.stdin.read()
    if not request.startswith("signtx "):
        reply({"error": "bad request: " + request[:20]})
    psbt = base64.b64decode(request[len("signtx "):])
    if mode == "error":
        reply({"error": "device refused", "psbt": request[len("signtx "):]})
    if mode == "nopsbt":
        reply({"psbt": 5})
    if mode == "badpsbt":
        reply({"psbt": base64.b64encode(b"psbt\xff").decode()})
    if mode == "othertx":
        tx = bytes.fromhex("02000000" "00" "00" "00000000")
        other = b"psbt\xff" + b"\x01\x00" + bytes([len(tx)]) + tx + b"\x00"
        reply({"psbt": base64.b64encode(other).decode()})
    # Sign: add a global record the node does not know, as proof of work done;
    # once, since each of the wallet's signer managers asks again while the
    # inputs stay unsigned.
    marker = b"\x02\x0f\x01" + b"\x06signed"
    signed = psbt if marker in psbt else psbt[:5] + marker + psbt[5:]
    reply({"psbt": base64.b64encode(signed).decode(), "args": args})

reply({"error": "unknown request"})
