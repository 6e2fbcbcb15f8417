#!/usr/bin/env python3
"""A JSON-RPC client on the standard library only: keep-alive requests,
a batch, a notification and a refused login. Prints "ok" or the failure."""
import base64
import http.client
import json
import sys

port, cookie_path = int(sys.argv[1]), sys.argv[2]
with open(cookie_path, encoding="ascii") as f:
    auth = "Basic " + base64.b64encode(f.read().encode()).decode()
conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)


def post(body, authorization=auth):
    headers = {"Content-Type": "application/json"}
    if authorization:
        headers["Authorization"] = authorization
    conn.request("POST", "/", body=body, headers=headers)
    resp = conn.getresponse()
    return resp.status, resp.read().decode()


def check(cond, what):
    if not cond:
        print("failed:", what)
        sys.exit(1)


for i in range(3):
    status, body = post(json.dumps({"jsonrpc": "2.0", "id": i, "method": "uptime"}))
    reply = json.loads(body)
    check(status == 200 and reply["id"] == i and isinstance(reply["result"], int), body)
    check(body.endswith("\n"), "line feed")

status, body = post(json.dumps([{"jsonrpc": "2.0", "id": 7, "method": "help", "params": ["uptime"]},
                                {"jsonrpc": "2.0", "method": "uptime"}]))
reply = json.loads(body)
check(status == 200 and len(reply) == 1 and reply[0]["result"].startswith("uptime"), body)

status, body = post(json.dumps({"jsonrpc": "2.0", "method": "uptime"}))
check(status == 204 and body == "", "notification")

status, body = post("{}", authorization=None)
check(status == 401, "no authorization")
print("ok")
