"""veltrix-qt under test: an X server (Xvfb) on a free display with a tray,
keys sent with xdotool, screenshots taken with xwd and written as PNG, and a
Node that runs veltrix-qt with its own HOME and XDG_CONFIG_HOME."""

import os
import re
import shutil
import signal
import struct
import subprocess
import tempfile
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


def missing_tools(extra=()):
    return [t for t in TOOLS + tuple(extra) if shutil.which(t) is None]


class Display:
    """Xvfb on the first free display number, its tray (trayer) when there is
    one, and the tools that act on it."""

    def __init__(self, root, width=1024, height=768):
        self.root = root
        read_fd, write_fd = os.pipe()
        # -displayfd: the server picks a free number and writes it back.
        # -noreset: by default the server resets whenever its last client
        # leaves, and refuses the clients that come during the reset: a
        # program starting while xdotool polls would find no display.
        self.server = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0",
                                        "%dx%dx24" % (width, height), "-nolisten", "tcp", "-noreset"],
                                       pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as f:
            number = f.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.name = ":" + number
        # Where a failed wait saves what was on the screen (run_on_display
        # points it at the test's screenshot folder).
        self.shots = os.path.join(root, "screenshots")
        self.failures = 0
        self.clipboard = None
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
        expression `name`. A search that another window's going breaks
        (an X error, no ids) is made again."""
        for _ in range(5):
            done = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", name], env=self.env(),
                                  capture_output=True, text=True)
            ids = [w for w in done.stdout.split() if w]
            if ids or not done.stderr.strip():
                return ids
        return ids

    def shown(self, window):
        """Whether the window with this id is mapped and viewable; False
        once it is unmapped or destroyed."""
        done = subprocess.run(["xwininfo", "-id", window, "-display", self.name], capture_output=True, text=True)
        if done.returncode != 0:
            # "X Error: 9: Bad Drawable": no such window any more.
            if "Bad Drawable" in done.stderr or "BadWindow" in done.stderr:
                return False
            raise RuntimeError("xwininfo -id %s: %s" % (window, done.stderr))
        return "Map State: IsViewable" in done.stdout

    def gone_after(self, name, act):
        """For a poll that acts on a window until it goes: True once no
        window named name shows, else act() (a key or a click on it). The
        window may go between the look and the act, which xdotool then
        reports as an error on a window that no longer is."""
        if not self.windows(name):
            return True
        try:
            act()
        except RuntimeError:
            pass
        return not self.windows(name)

    def wait_for_window(self, name, timeout=60):
        found = {}

        def shown():
            found["ids"] = self.windows(name)
            return bool(found["ids"])
        self.wait_until(shown, timeout, interval=0.1, what="a window named %r" % name)
        return found["ids"][0]

    def wait_until(self, predicate, timeout=60, interval=0.05, what=None, seen=None, window=None):
        """util.wait_until, whose time-out also tells what was on the
        screen: the visible windows' names and, saved as PNG files in the
        screenshot folder, a picture of the window awaited on (when given)
        and of every visible window (failure_report)."""
        try:
            wait_until(predicate, timeout, interval=interval, what=what, seen=seen)
        except TimeoutError as e:
            e.args = ("%s; %s" % (e, self.failure_report(what, window)),)
            raise

    def failure_report(self, what=None, window=None):
        """The visible windows' names and the PNG files saved of them (the
        window given first, then each visible one, then the whole screen:
        a box on top of another window can show black on the screen), for
        the report of a failure. Never raises: it must not hide the
        failure."""
        self.failures += 1
        stem = "failure_%d_%d_%s" % (os.getpid(), self.failures, slug(what or "wait"))
        try:
            names = self.visible_window_names()
            visible = self.windows(".")
        except Exception as e:
            names, visible = "(unreadable: %s)" % e, []
        saved = []
        try:
            os.makedirs(self.shots, exist_ok=True)
            targets = ([window] if window else []) + [w for w in visible if w != window]
            for window_id in targets[:12]:
                try:
                    dump = self.window_rgb(window_id)
                    if not dump or not dump[0] or not dump[1]:
                        continue
                    try:
                        title = self.window_name(window_id)
                    except Exception:
                        title = window_id
                    path = os.path.join(self.shots, "%s_%s.png" % (stem, slug(title or window_id)))
                    write_png(path, *dump)
                    saved.append(path)
                except Exception:
                    pass
            raw = subprocess.run(["xwd", "-root", "-silent", "-display", self.name], capture_output=True,
                                 timeout=30).stdout
            if raw:
                path = os.path.join(self.shots, "%s_screen.png" % stem)
                write_png(path, *xwd_to_rgb(raw))
                saved.append(path)
        except Exception as e:
            saved.append("(not saved: %s)" % e)
        return "on the screen: visible windows %s; saved %s" % (names, ", ".join(saved) or "nothing")

    def press_send(self, box, title, timeout=60):
        """Presses the Send (Yes) button of a send confirmation box by what
        it is, not by a spot read earlier: the box changes after it shows
        (refit() keeps it on the screen, the countdown's text changes the
        buttons' widths), and a click at an old offset can land on Cancel
        or Create Unsigned. Each try dumps the box and clicks the button's
        icon (send_icon: green only once the countdown has enabled it), and
        only when the dump matches the box's size read just before and just
        after it and equals the dump of the try before: the box has stopped
        changing. Returns once the box is no longer shown, asked of the box
        itself: a search by title can miss a window that is there when
        another window goes meanwhile. Which button closed it, the caller
        confirms from what the wallet did."""
        last = {"dump": None}

        def pressed():
            if not self.shown(box):
                return True
            try:
                before = self.geometry(box)
                dump = self.window_rgb(box)
                after = self.geometry(box)
            except RuntimeError:
                # Gone between the look and the reads.
                return not self.shown(box)
            previous, last["dump"] = last["dump"], dump
            if not dump or before != after or before != tuple(dump[:2]) or dump != previous:
                return False
            spot = send_icon(dump)
            if spot is None:
                return False
            try:
                self.click(box, *spot)
            except RuntimeError:
                pass
            # A box still there after the click is dumped twice anew.
            last["dump"] = None
            return not self.shown(box)
        self.wait_until(pressed, timeout, interval=0.1, what="the Send button of %r pressed" % title,
                        seen=lambda: "Send button at %s" % (send_icon(last["dump"]) if last["dump"] else "(no dump)"),
                        window=box)

    def visible_window_names(self):
        """The titles of every visible window, for a failure report."""
        names = []
        for window in self.windows("."):
            try:
                names.append(self.window_name(window))
            except Exception:
                pass
        return names or "none"

    def window_name(self, window):
        return self.xdotool("getwindowname", window).strip()

    def key(self, window, keys):
        """Gives the window the focus, then types the keys through XTEST:
        Qt ignores the synthetic events of xdotool key --window. There is no
        window manager, so focusing stands in for activating."""
        self.xdotool("windowraise", window, check=False)
        self.xdotool("windowfocus", "--sync", window)
        self.xdotool("key", "--clearmodifiers", keys)

    def window_rgb(self, window):
        """(width, height, rows of RGB bytes) of one window, or None while
        it cannot be read."""
        raw = subprocess.run(["xwd", "-id", window, "-silent", "-display", self.name], capture_output=True).stdout
        return xwd_to_rgb(raw) if raw else None

    def shot(self, path, window=None, min_bytes=1000, until=None):
        """The screen, or the window alone (a box on top of the main window
        shows black on the screen), once drawn, as a PNG file at path;
        returns the dump (width, height, rows)."""
        if window is None:
            return self.screenshot(path, min_bytes, until)
        return self.window_screenshot(window, path, min_bytes=min_bytes, until=until)

    def type_line(self, window, line):
        """Replaces the text of the focused line with line and presses Return."""
        self.key(window, "ctrl+a")
        self.key(window, "BackSpace")
        self.xdotool("type", "--delay", "5", line)
        self.key(window, "Return")

    def type_line_until(self, window, line, done, timeout, what):
        """type_line, then Return again until done() holds: the console
        keeps a line in its input, not run, while the one before it still
        executes, and an empty input ignores Return."""
        self.type_line(window, line)

        def ran():
            if done():
                return True
            self.key(window, "Return")
            return False
        self.wait_until(ran, timeout, interval=0.5, what=what, window=window)

    def window_screenshot(self, window, path, timeout=30, min_bytes=1000, until=None):
        """The window as a PNG file at path once it is drawn (drawn_png)
        and until(dump) holds, when given; returns the dump."""
        found = {}

        def drawn():
            found["dump"] = self.window_rgb(window)
            found["png"] = drawn_png(found["dump"], min_bytes)
            return found["png"] is not None and (until is None or until(found["dump"]))
        try:
            wait_until(drawn, 5, interval=0.1)
        except TimeoutError:
            # With no window manager, Qt at times leaves a box that opened
            # from a key press unpainted until its geometry changes.
            self.nudge(window)
            self.wait_until(drawn, timeout, interval=0.1, what="the window drawn",
                            seen=lambda: picture_report(found["dump"], found["png"]), window=window)
        write_whole(path, found["png"])
        return found["dump"]

    def nudge(self, window):
        """Moves the window 40 pixels down and right: Qt repaints it then
        (a move by one pixel is not enough)."""
        geometry = dict(line.split("=", 1) for line in
                        self.xdotool("getwindowgeometry", "--shell", window).split())
        self.xdotool("windowmove", "--sync", window, str(int(geometry["X"]) + 40), str(int(geometry["Y"]) + 40),
                     check=False)

    def click(self, window, x, y):
        """A left click at (x, y) inside the window."""
        self.xdotool("mousemove", "--window", window, str(x), str(y))
        self.xdotool("click", "1")

    def geometry(self, window):
        """(width, height) of the window, read now: a box can change its
        size after it shows, so a spot counted from its edges is counted
        from a size read right before the click (or from stable_geometry)."""
        out = self.xdotool("getwindowgeometry", "--shell", window)
        values = dict(line.split("=", 1) for line in out.split() if "=" in line)
        return int(values["WIDTH"]), int(values["HEIGHT"])

    def stable_geometry(self, window, timeout=30):
        """(width, height) of the window once two reads in a row agree: a
        window may still be resized (its stored geometry restored, a box
        refitted) right after it shows."""
        found = {"last": None}

        def settled():
            previous, found["last"] = found["last"], self.geometry(window)
            return found["last"] == previous
        self.wait_until(settled, timeout, interval=0.1, what="the window's size settled",
                        seen=lambda: found["last"], window=window)
        return found["last"]

    def read_clipboard(self):
        done = subprocess.run(["xclip", "-selection", "clipboard", "-o"], env=self.env(), capture_output=True,
                              timeout=30)
        return done.stdout.decode("utf-8", "replace") if done.returncode == 0 else None

    def set_clipboard(self, text):
        """Puts text on the clipboard: xclip, kept in the foreground, owns
        it until another program takes it over or the display closes."""
        self.drop_clipboard()
        self.clipboard = subprocess.Popen(["xclip", "-selection", "clipboard", "-quiet"], env=self.env(),
                                          stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL)
        self.clipboard.stdin.write(text.encode())
        self.clipboard.stdin.close()
        self.wait_until(lambda: self.read_clipboard() == text, 30, interval=0.1, what="the text on the clipboard")

    def drop_clipboard(self):
        if self.clipboard is not None:
            if self.clipboard.poll() is None:
                self.clipboard.terminate()
            self.clipboard.wait()
            self.clipboard = None

    def screen_rgb(self):
        """(width, height, rows of RGB bytes) of the whole screen (xwd -root)."""
        # xwd reads each window of another visual on its own and fails when
        # one goes away meanwhile (a closing box, a notice): it tries again.
        found = {}

        def dumped():
            found["done"] = subprocess.run(["xwd", "-root", "-silent", "-display", self.name], capture_output=True)
            return found["done"].returncode == 0
        try:
            wait_until(dumped, 30, what="a screen dump")
        except TimeoutError:
            raise RuntimeError("xwd -root: %s" % found["done"].stderr.decode("utf-8", "replace"))
        return xwd_to_rgb(found["done"].stdout)

    def screenshot(self, path, min_bytes=1000, until=None, timeout=30):
        """The whole screen as a PNG file at path once something is drawn
        on it (drawn_png; the screen's own background is black) and
        until(dump) holds, when given; returns the dump."""
        found = {}

        def drawn():
            found["dump"] = self.screen_rgb()
            found["png"] = drawn_png(found["dump"], min_bytes, black_runs=False)
            return found["png"] is not None and (until is None or until(found["dump"]))
        self.wait_until(drawn, timeout, interval=0.1, what="the screen drawn",
                        seen=lambda: picture_report(found["dump"], found["png"]))
        write_whole(path, found["png"])
        return found["dump"]

    def close(self):
        self.drop_clipboard()
        for p in (self.tray, self.server):
            if p is not None and p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()


def slug(text):
    """text as a short piece of a file name."""
    return re.sub(r"[^A-Za-z0-9]+", "_", str(text)).strip("_")[:40] or "x"


def send_icon(dump):
    """The centre of the Send (Yes) button's icon in a dump of a send
    confirmation box, or None while the button is off: its icon is green
    only when enabled, grey during the countdown (Cancel's is red)."""
    width, height, rows = dump
    xs, ys = [], []
    # The buttons' row, at the bottom.
    for y in range(height * 3 // 4, height):
        row = rows[y]
        for x in range(width):
            r, g, b = row[3 * x], row[3 * x + 1], row[3 * x + 2]
            if g - r >= 15 and g - b >= 30:
                xs.append(x)
                ys.append(y)
    if len(xs) < 20:
        return None
    return sum(xs) // len(xs), sum(ys) // len(ys)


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


BLACK_RUN = bytes(3 * 100)


def drawn_png(dump, min_bytes=1000, black_runs=True):
    """The PNG of a window's (or the screen's) dump once it shows a drawn
    picture, else None. A window is mapped before it is drawn and shows its
    bare background colour until then; a window shows black where a box
    closed over it until it repaints (no drawn line of text or frame holds
    100 black pixels in a row, but the screen's background is black). A
    drawn picture has more than one colour and encodes to more than
    min_bytes: the size alone passes a large bare background."""
    if not dump:
        return None
    width, height, rows = dump
    if not width or not height or len(rows) != height:
        return None
    if all(row == rows[0] for row in rows) and rows[0] == rows[0][:3] * width:
        return None
    if black_runs and any(BLACK_RUN in row for row in rows):
        return None
    png = png_bytes(width, height, rows)
    return png if len(png) > min_bytes else None


def picture_report(dump, png):
    """What a wait for a drawn picture last saw, for its failure report."""
    if not dump:
        return "no dump"
    width, height, rows = dump
    colours = {row[i:i + 3] for row in rows for i in range(0, len(row), 3)}
    return "%dx%d, %d colours, %s" % (width, height, len(colours),
                                       "%d PNG bytes" % len(png) if png else "not drawn")


def png_bytes(width, height, rows):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xffffffff)
    raw = b"".join(b"\x00" + row for row in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


def write_whole(path, data):
    """Writes data to path whole or not at all: copies of a test that run at
    once write the same screenshot names, and a reader must never see one
    half written."""
    fd, temporary = tempfile.mkstemp(dir=os.path.dirname(path) or ".", prefix=os.path.basename(path) + ".",
                                     suffix=".tmp")
    try:
        with os.fdopen(fd, "wb") as f:
            # mkstemp makes it private; a screenshot is there to be looked at.
            os.fchmod(f.fileno(), 0o644)
            f.write(data)
        os.replace(temporary, path)
    except BaseException:
        if os.path.exists(temporary):
            os.unlink(temporary)
        raise


def write_png(path, width, height, rows):
    """The rows as a PNG file at path (written whole); returns its bytes."""
    data = png_bytes(width, height, rows)
    write_whole(path, data)
    return data


def png_size(data):
    """(width, height) of a PNG's bytes."""
    return struct.unpack(">II", data[16:24])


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


def run_on_display(test, steps, tools=()):
    """Runs steps() for a test of veltrix-qt on an X display of its own:
    skipped without the GUI build or the X tools (and the further tools
    named); screenshots go to
    test.shots; the test's nodes are killed and the display closed after."""
    if not os.environ.get("VELTRIX_QT"):
        test.skip("VELTRIX_QT is not set")
    missing = missing_tools(tools)
    if missing:
        test.skip("missing %s" % ", ".join(missing))
    test.shots = os.environ.get("VELTRIX_QT_SCREENSHOTS") or os.path.join(test.root, "screenshots")
    os.makedirs(test.shots, exist_ok=True)
    test.display = Display(test.root)
    test.display.shots = test.shots
    try:
        steps()
    except TimeoutError as e:
        # Every wait of a GUI test, the framework's own or the test's plain
        # wait_until, tells what was on the screen when it failed.
        if "on the screen: " not in str(e):
            e.args = ("%s; %s" % (e, test.display.failure_report()),)
        raise
    finally:
        for node in test.nodes:
            node.kill()
        test.display.close()
