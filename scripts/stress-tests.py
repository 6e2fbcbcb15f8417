#!/usr/bin/env python3
"""Runs tests of a built tree over and over, many at once, to find the ones
that fail now and then: each run is one ctest test (one test case a process,
as ctest runs them), with the command, environment and time-out ctest gives
it, and WORKERS of them run side by side, pinned to CORES.

  scripts/stress-tests.py BUILD REGEX [--runs 800] [--workers 20] [--cores 0-5]

REGEX selects tests by their ctest name, as ctest -R does. The runs go
round-robin over the selected tests. Each failure's output is kept under
BUILD/stress-failures/; the summary gives failures per test. Exits 1 when
any run failed. With STRESS_KEEP=1 in the environment, a failed run's
temporary directory (the data directories its test kept) stays too, under
the stress run's own directory, which is then not removed.
"""

import argparse
import concurrent.futures
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time


def tests_of(build, regex):
    out = subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"], check=True,
                         capture_output=True, text=True).stdout
    chosen = []
    pattern = re.compile(regex)
    for test in json.loads(out)["tests"]:
        if not pattern.search(test["name"]):
            continue
        props = {p["name"]: p["value"] for p in test.get("properties", [])}
        env = dict(os.environ)
        for item in props.get("ENVIRONMENT", []):
            key, _, value = item.partition("=")
            env[key] = value
        chosen.append({
            "name": test["name"],
            "command": test["command"],
            "cwd": props.get("WORKING_DIRECTORY", build),
            "env": env,
            "timeout": float(props.get("TIMEOUT", 1500)),
            "will_fail": bool(props.get("WILL_FAIL", False)),
        })
    return chosen


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build")
    parser.add_argument("regex")
    parser.add_argument("--runs", type=int, default=800)
    parser.add_argument("--workers", type=int, default=20)
    parser.add_argument("--cores", default="0-5")
    args = parser.parse_args()

    build = os.path.abspath(args.build)
    tests = tests_of(build, args.regex)
    if not tests:
        sys.exit("no test matches %r" % args.regex)
    failures_dir = os.path.join(build, "stress-failures")
    os.makedirs(failures_dir, exist_ok=True)
    tmp_root = tempfile.mkdtemp(prefix="stress-", dir=build)
    keep = os.environ.get("STRESS_KEEP") == "1"
    print("%d runs over %d tests, %d at once on cores %s" % (args.runs, len(tests), args.workers, args.cores),
          flush=True)

    lock = threading.Lock()
    failed = {}
    done = [0]
    start = time.monotonic()

    def run(index):
        test = tests[index % len(tests)]
        tmp = os.path.join(tmp_root, str(index))
        os.mkdir(tmp)
        env = dict(test["env"], TMPDIR=tmp)
        try:
            r = subprocess.run(["taskset", "-c", args.cores] + test["command"], cwd=test["cwd"], env=env,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               timeout=test["timeout"])
            code, output = r.returncode, r.stdout
        except subprocess.TimeoutExpired as e:
            code, output = "timeout", e.stdout or b""
        ok = (code == 0) != test["will_fail"] and code != "timeout"
        left = os.listdir(tmp)
        if ok or not keep:
            shutil.rmtree(tmp, ignore_errors=True)
        with lock:
            done[0] += 1
            if not ok or left:
                why = "exit %s" % code if not ok else "left %s behind" % left[:5]
                failed.setdefault(test["name"], []).append(why)
                path = os.path.join(failures_dir, "%s.%d.log" % (re.sub(r"[^\w.-]", "_", test["name"]), index))
                with open(path, "wb") as f:
                    f.write(output)
                print("FAIL %s (%s): %s" % (test["name"], why, path), flush=True)
            if done[0] % 100 == 0:
                print("%d/%d runs, %d failed, %.0f s" % (done[0], args.runs, sum(map(len, failed.values())),
                                                          time.monotonic() - start), flush=True)

    with concurrent.futures.ThreadPoolExecutor(max_workers=args.workers) as pool:
        list(pool.map(run, range(args.runs)))
    if not failed or not keep:
        shutil.rmtree(tmp_root, ignore_errors=True)

    total = sum(map(len, failed.values()))
    print("%d of %d runs failed in %.0f s" % (total, args.runs, time.monotonic() - start))
    for name, whys in sorted(failed.items()):
        print("  %s: %d (%s)" % (name, len(whys), ", ".join(sorted(set(whys)))))
    sys.exit(1 if total else 0)


if __name__ == "__main__":
    main()
