"""veltrix-qt under test: an X server (Xvfb) on a free display with a tray,
keys sent with xdotool, screenshots taken with xwd and written as PNG, and a
Node that runs veltrix-qt with its own HOME and XDG_CONFIG_HOME."""

import os
import shutil
import signal
import struct
import subprocess
import zlib

from .node import Node
from .util import wait_until

TOOLS = ("Xvfb", "xdotool", "xwd")
LSAN_SUPPRESSIONS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lsan-x11.supp")


def gui_path():
    path = os.environ.get("VELTRIX_QT")
    if not path:
        raise RuntimeError("VELTRIX_QT is not set")
    return path


def with_lsan_suppressions(env):
    """env with the Qt libraries' leaks suppressed, which only sanitizer
    builds read."""
    options = [o for o in env.get("LSAN_OPTIONS", "").split(":") if o and not o.startswith("suppressions=")]
    env["LSAN_OPTIONS"] = ":".join(options + ["suppressions=" + LSAN_SUPPRESSIONS])
    return env


def missing_tools():
    return [t for t in TOOLS if shutil.which(t) is None]


class Display:
    """Xvfb on the first free display number, its tray (trayer) when there is
    one, and the tools that act on it."""

    def __init__(self, root, width=1024, height=768):
        self.root = root
        read_fd, write_fd = os.pipe()
        # -displayfd: the server picks a free number and writes it back.
        self.server = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0",
                                        "%dx%dx24" % (width, height), "-nolisten", "tcp"],
                                       pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as f:
            number = f.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.name = ":" + number
        self.tray = None
        if shutil.which("trayer"):
            self.tray = subprocess.Popen(["trayer", "--edge", "top"], env=self.env(),
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def env(self, base=None):
        env = dict(base if base is not None else os.environ)
        env["DISPLAY"] = self.name
        return with_lsan_suppressions(env)

    def xdotool(self, *args, check=True):
        done = subprocess.run(["xdotool"] + list(args), env=self.env(), capture_output=True, text=True)
        if check and done.returncode != 0:
            raise RuntimeError("xdotool %s: %s" % (" ".join(args), done.stderr))
        return done.stdout

    def windows(self, name):
        """Ids of the visible windows whose title matches the regular
        expression `name`."""
        out = self.xdotool("search", "--onlyvisible", "--name", name, check=False)
        return [w for w in out.split() if w]

    def wait_for_window(self, name, timeout=60):
        found = {}

        def shown():
            found["ids"] = self.windows(name)
            return bool(found["ids"])
        wait_until(shown, timeout, interval=0.1, what="a window named %r" % name)
        return found["ids"][0]

    def window_name(self, window):
        return self.xdotool("getwindowname", window).strip()

    def key(self, window, keys):
        """Gives the window the focus, then types the keys through XTEST:
        Qt ignores the synthetic events of xdotool key --window. There is no
        window manager, so focusing stands in for activating."""
        self.xdotool("windowraise", window, check=False)
        self.xdotool("windowfocus", "--sync", window)
        self.xdotool("key", "--clearmodifiers", keys)

    def screenshot(self, path):
        """The whole screen (xwd -root) as a PNG file at path."""
        raw = subprocess.run(["xwd", "-root", "-silent", "-display", self.name], capture_output=True,
                             check=True).stdout
        write_png(path, *xwd_to_rgb(raw))
        return path

    def close(self):
        for p in (self.tray, self.server):
            if p is not None and p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()


def xwd_to_rgb(data):
    """(width, height, rows of RGB bytes) of an xwd dump in ZPixmap format
    with 24 or 32 bits per pixel."""
    (header_size, _version, pixmap_format, _depth, width, height, _xoffset, byte_order, _unit, _unit_order, _pad,
     bits_per_pixel, bytes_per_line, _visual, red_mask, green_mask, blue_mask, _bits_rgb, _colormap_entries,
     ncolors, _ww, _wh, _wx, _wy, _bw) = struct.unpack(">25I", data[:100])
    if pixmap_format != 2 or bits_per_pixel not in (24, 32):
        raise ValueError("unsupported xwd dump: format %d, %d bits" % (pixmap_format, bits_per_pixel))
    pixels = header_size + 12 * ncolors
    step = bits_per_pixel // 8
    order = "<" if byte_order == 0 else ">"

    def shift(mask):
        return (mask & -mask).bit_length() - 1
    shifts = [(m, shift(m)) for m in (red_mask, green_mask, blue_mask)]
    rows = []
    for y in range(height):
        line = data[pixels + y * bytes_per_line: pixels + y * bytes_per_line + width * step]
        out = bytearray(width * 3)
        for x in range(width):
            chunk = line[x * step:(x + 1) * step]
            value = int.from_bytes(chunk, "little" if order == "<" else "big")
            for c, (mask, s) in enumerate(shifts):
                out[x * 3 + c] = (value & mask) >> s
        rows.append(bytes(out))
    return width, height, rows


def write_png(path, width, height, rows):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xffffffff)
    raw = b"".join(b"\x00" + row for row in rows)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 6)))
        f.write(chunk(b"IEND", b""))


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    return struct.unpack(">II", head[16:24])


class GuiNode(Node):
    """veltrix-qt on its own data directory, HOME and XDG_CONFIG_HOME, on the
    given display (or on the offscreen platform without one)."""

    def __init__(self, index, root, display=None, extra_args=()):
        super().__init__(index, root, extra_args, binary=gui_path())
        self.display = display
        self.home = os.path.join(root, "home%d" % index)
        os.makedirs(os.path.join(self.home, ".config"), exist_ok=True)
        # Qt wants its runtime directory private.
        os.chmod(self.home, 0o700)

    def gui_env(self, unset_home=False):
        env = dict(os.environ)
        env["HOME"] = self.home
        env["XDG_CONFIG_HOME"] = os.path.join(self.home, ".config")
        env["XDG_RUNTIME_DIR"] = self.home
        if unset_home:
            del env["HOME"]
        if self.display is not None:
            env = self.display.env(env)
            env["QT_QPA_PLATFORM"] = "xcb"
        else:
            env["QT_QPA_PLATFORM"] = "offscreen"
        return with_lsan_suppressions(env)

    def base_args(self):
        # The framework drives it over RPC, which the GUI leaves off by
        # default; the console stays as the GUI's own default leaves it.
        args = [a for a in super().base_args() if a != "-printtoconsole=0"]
        return args + ["-server", "-debug=qt", "-logthreadnames=1"]

    def start(self, extra_args=(), replace_args=False, env=None, unset_home=False):
        return super().start(extra_args, replace_args, env if env is not None else self.gui_env(unset_home))
