"""Runs the built offline tools (veltrix-tx, veltrix-util, veltrix-wallet) as processes and
returns exit status, standard output and standard error."""

import os
import subprocess

from .cli import CLIResult


def tool_path(name):
    """$VELTRIX_TX / $VELTRIX_UTIL / $VELTRIX_WALLET, else the program beside the daemon."""
    env = {"veltrix-tx": "VELTRIX_TX", "veltrix-util": "VELTRIX_UTIL", "veltrix-wallet": "VELTRIX_WALLET"}[name]
    path = os.environ.get(env)
    if path:
        return path
    daemon = os.environ.get("VELTRIXD")
    if not daemon:
        raise RuntimeError("neither %s nor VELTRIXD is set" % env)
    return os.path.join(os.path.dirname(daemon), name)


def run_tool(name, *args, stdin=None, prefix=(), timeout=60, **popen):
    """`stdin` is text piped in or an open file; `prefix` goes before the
    program (taskset and its arguments); `popen` passes cwd, env or
    preexec_fn on."""
    feed = {"stdin": stdin} if hasattr(stdin, "fileno") else {"input": (stdin or "").encode()}
    proc = subprocess.run(list(prefix) + [tool_path(name)] + list(args), capture_output=True, timeout=timeout,
                          **feed, **popen)
    return CLIResult(proc.returncode, proc.stdout.decode(errors="replace"), proc.stderr.decode(errors="replace"))


def start_tool(name, *args, **popen):
    """Started with standard input on a pipe the caller writes."""
    return subprocess.Popen([tool_path(name)] + list(args), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, **popen)
