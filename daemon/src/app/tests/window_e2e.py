#!/usr/bin/env python3
"""The desktop window for real, on an Xvfb display with Mesa's software GL.

Without a display the program must print "Error: {}" and exit 1. On the
display it must open a 980 x 620 window titled "tessarel daemon"; the test
types into its fields and clicks its buttons with xdotool (where to click
comes from window_layout_dump, which lays the window out with the same
code and fonts), reads the share link from the clipboard with xclip,
starts the row's service and checks the screen pixel by pixel: the panel
fill, the accent-coloured title, the state text turning to the online
colour. Closing the window must end the program with status 0.

With --real-services the program is the daemon with its real service host:
the service is started against a local HTTP server, its endpoint bound on
loopback with no relays and no address publication.

Exit status 77 (a skip) when Xvfb or one of the X tools is missing.
"""

import argparse
import ctypes
import ctypes.util
import http.server
import os
import shutil
import struct
import subprocess
import sys
import threading
import time
import zlib

SKIP = 77
TITLE = "tessarel daemon"
PANEL_FILL = (15, 18, 28)
ACCENT = (0, 229, 199)
OFFLINE = (160, 160, 160)
CLIENT_URL = "https://client.example//"
ALIAS = "e2e.window"
PASSWORD = "s3cret pw"


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)
    print("ok:", what)


def wait_until(what, pred, limit=20.0, step=0.1):
    """Polls pred() until it is true; a bound on waiting, not a speed check."""
    deadline = time.monotonic() + limit
    while True:
        value = pred()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure("gave up waiting for " + what)
        time.sleep(step)


class Screen:
    def __init__(self, display, work):
        self.env = dict(os.environ, DISPLAY=display)
        self.work = work
        self.shots = 0

    def run(self, *args, **kw):
        return subprocess.run(list(args), env=self.env, capture_output=True, text=True, timeout=30, **kw)

    def xdotool(self, *args):
        r = self.run("xdotool", *map(str, args))
        if r.returncode != 0:
            raise Failure("xdotool %s: %s" % (" ".join(map(str, args)), r.stderr.strip()))
        return r.stdout

    def shot(self, name=None):
        """The whole screen as (width, height, rgb bytes); saved as PNG when named."""
        raw = os.path.join(self.work, "screen.rgb")
        r = self.run("import", "-window", "root", "-depth", "8", "rgb:" + raw)
        if r.returncode != 0:
            raise Failure("import: " + r.stderr.strip())
        width, height = map(int, self.xdotool("getdisplaygeometry").split())
        with open(raw, "rb") as f:
            data = f.read()
        if len(data) != width * height * 3:
            raise Failure("unexpected screenshot size %d" % len(data))
        if name:
            write_png(os.path.join(self.work, name), width, height, data)
        return Shot(width, height, data)


class Shot:
    def __init__(self, width, height, data):
        self.width, self.height, self.data = width, height, data

    def pixel(self, x, y):
        i = (y * self.width + x) * 3
        return tuple(self.data[i:i + 3])

    def count(self, x0, y0, x1, y1, color, tolerance=12):
        n = 0
        for y in range(int(y0), int(y1)):
            for x in range(int(x0), int(x1)):
                p = self.pixel(x, y)
                if all(abs(a - b) <= tolerance for a, b in zip(p, color)):
                    n += 1
        return n


def write_png(path, width, height, rgb):
    rows = b"".join(b"\x00" + rgb[y * width * 3:(y + 1) * width * 3] for y in range(height))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(rows, 6)))
        f.write(chunk(b"IEND", b""))


CLAIMS = []


def owns_lock(number, pid):
    """True when the display's lock file names our server (not a parallel run's)."""
    try:
        with open("/tmp/.X%d-lock" % number) as f:
            return int(f.read().strip()) == pid
    except (OSError, ValueError):
        return False


def start_xvfb(work):
    """Xvfb on a free display number; another run may take a number at the same time, so try the next."""
    log = open(os.path.join(work, "xvfb.log"), "w")
    first = 100 + os.getpid() % 800
    for number in list(range(first, 1000)) + list(range(100, first)):
        if os.path.exists("/tmp/.X%d-lock" % number) or os.path.exists("/tmp/.X11-unix/X%d" % number):
            continue
        # Claim the number among our own runs first: a second Xvfb started on
        # a taken number unlinks the first one's socket before giving up.
        claim = "/tmp/.tessarel-xvfb-%d" % number
        try:
            os.close(os.open(claim, os.O_CREAT | os.O_EXCL | os.O_WRONLY))
        except FileExistsError:
            continue
        CLAIMS.append(claim)
        display = ":%d" % number
        # -noreset: a server that resets when its last client leaves refuses
        # connections for a moment, and the probe below is such a client.
        proc = subprocess.Popen(["Xvfb", display, "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"],
                                stdout=log, stderr=log)
        deadline = time.monotonic() + 20
        while proc.poll() is None and time.monotonic() < deadline:
            if owns_lock(number, proc.pid):
                probe = subprocess.run(["xdotool", "getdisplaygeometry"], capture_output=True,
                                       env=dict(os.environ, DISPLAY=display))
                if probe.returncode == 0:
                    return proc, display
            time.sleep(0.1)
        if proc.poll() is None:
            proc.kill()
        proc.wait()
    raise Failure("no display number free for Xvfb")


def close_window(display, window):
    """Asks the window to close the way a window manager does (WM_DELETE_WINDOW)."""
    x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class Event(ctypes.Union):
        _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    dpy = x11.XOpenDisplay(display.encode())
    if not dpy:
        raise Failure("cannot open display " + display)
    event = Event()
    event.xclient.type = 33  # ClientMessage
    event.xclient.window = window
    event.xclient.message_type = x11.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
    event.xclient.format = 32
    event.xclient.data[0] = x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
    event.xclient.data[1] = 0  # CurrentTime
    x11.XSendEvent(dpy, window, 0, 0, ctypes.byref(event))
    x11.XSync(dpy, 0)
    x11.XCloseDisplay(dpy)


def layout(path):
    out = subprocess.run([path], capture_output=True, text=True, timeout=30, check=True).stdout
    items = {}
    for line in out.splitlines():
        label, x0, y0, x1, y1 = line.split("\t")
        items.setdefault(label, (int(x0), int(y0), int(x1), int(y1)))
    return items


class LocalSite(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"hello from the local service\n"
        self.send_response(200)
        self.send_header("content-type", "text/plain")
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def program_env(real_services):
    env = dict(os.environ)
    env.pop("WAYLAND_DISPLAY", None)
    # Mesa and X11 keep allocations until exit; our own leaks are the unit tests' matter.
    env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") + ":detect_leaks=0").lstrip(":")
    env["LSAN_OPTIONS"] = (env.get("LSAN_OPTIONS", "") + ":detect_leaks=0").lstrip(":")
    if real_services:
        # Loopback only: no relay servers, no address publication.
        env.update(TESSAREL_RELAY_URLS="", TESSAREL_PKARR_URL="", TESSAREL_BIND_ADDR="127.0.0.1:0")
    return env


def no_display(program, real_services):
    env = program_env(real_services)
    env.pop("DISPLAY", None)
    r = subprocess.run([program], env=env, capture_output=True, text=True, timeout=30)
    print("without a display:", r.returncode, repr(r.stderr))
    check(r.returncode == 1, "exit status 1 without a display")
    check(r.stderr.startswith("Error: ") and "DISPLAY" in r.stderr and r.stderr.endswith("\n"),
          "\"Error: \" with GLFW's diagnostic on standard error")
    check(r.stdout == "", "nothing on standard output")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    ap.add_argument("--layout", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--real-services", action="store_true")
    args = ap.parse_args()

    missing = [t for t in ("Xvfb", "xdotool", "xclip", "import") if shutil.which(t) is None]
    if missing:
        print("SKIP: the real-window test needs " + ", ".join(missing) + " (see scripts/setup.sh)")
        return SKIP
    os.makedirs(args.work, exist_ok=True)

    no_display(args.program, args.real_services)

    items = layout(args.layout)
    xvfb, display = start_xvfb(args.work)
    screen = Screen(display, args.work)
    site = http.server.ThreadingHTTPServer(("127.0.0.1", 0), LocalSite)
    threading.Thread(target=site.serve_forever, daemon=True).start()
    port = site.server_address[1]

    env = program_env(args.real_services)
    env["DISPLAY"] = display
    out = open(os.path.join(args.work, "program.out"), "w")
    err = open(os.path.join(args.work, "program.err"), "w")
    proc = subprocess.Popen([args.program], env=env, stdout=out, stderr=err)
    try:
        def window_shown():
            if proc.poll() is not None:
                probe = screen.run("xdotool", "getdisplaygeometry")
                raise Failure("the program ended with status %d before its window showed (display %s: %s)"
                              % (proc.returncode, display, "up" if probe.returncode == 0 else probe.stderr.strip()))
            return screen.run("xdotool", "search", "--onlyvisible", "--name", "^" + TITLE + "$").stdout.split()
        window = wait_until("the window", window_shown)[0]
        geo = dict(l.split("=", 1) for l in screen.xdotool("getwindowgeometry", "--shell", window).split())
        wx, wy = int(geo["X"]), int(geo["Y"])
        check((int(geo["WIDTH"]), int(geo["HEIGHT"])) == (980, 620), "inner size 980 x 620")
        check(screen.xdotool("getwindowname", window).strip() == TITLE, "window title")

        def at(label, dx=None):
            x0, y0, x1, y1 = items[label]
            x = x0 + (dx if dx is not None else (x1 - x0) // 2)
            return wx + x, wy + (y0 + y1) // 2

        def click(label, dx=None):
            x, y = at(label, dx)
            screen.xdotool("mousemove", x, y)
            time.sleep(0.15)
            screen.xdotool("click", 1)
            time.sleep(0.3)

        def type_text(text):
            screen.xdotool("type", "--delay", 40, text)
            time.sleep(0.3)

        x0, y0, x1, y1 = items["##alias"]
        sx0 = items["##port"][2] + 12  # where the state text starts

        def settled():
            # Tables fit their columns over their first frames.
            s = screen.shot()
            return s if s.pixel(wx + 970, wy + 610) == PANEL_FILL and s.count(
                wx + sx0, wy + y0, wx + sx0 + 40, wy + y1, OFFLINE) > 5 else None
        shot = wait_until("the first frames", settled)
        check(shot.pixel(wx + 970, wy + 610) == PANEL_FILL, "panel fill (15, 18, 28) at the bottom right")
        check(shot.pixel(wx + 4, wy + 150) == PANEL_FILL, "panel fill at the left margin")
        check(shot.count(wx + 8, wy + 8, wx + 200, wy + 36, ACCENT, tolerance=0) > 20,
              "title pixels in ACCENT_COLOR (0, 229, 199)")
        check(shot.pixel(wx + x0 + 20, wy + y0 + 3) == (10, 12, 20), "text field on the extreme background")
        check(shot.count(wx + sx0, wy + y0, wx + sx0 + 40, wy + y1, OFFLINE) > 5, "\"offline\" in its colour")

        click("##client-url")
        type_text(CLIENT_URL)
        click("##alias")
        type_text(ALIAS)
        click("##password")
        type_text(PASSWORD)
        # The port field holds "1122": place the cursor at its end and hold
        # BackSpace until key repeat has erased it (erasing more is harmless,
        # and a hold cannot fall between two frames the way a tap can).
        px0, _, px1, _ = items["##port"]
        click("##port", dx=px1 - px0 - 6)
        screen.xdotool("keydown", "BackSpace")
        time.sleep(2.5)
        screen.xdotool("keyup", "BackSpace")
        time.sleep(0.3)
        type_text(str(port))

        click("Copy link")
        link = wait_until("the share link on the clipboard", lambda: screen.run(
            "xclip", "-o", "-selection", "clipboard").stdout or None, limit=10)
        expected = "https://client.example/#alias=%s&password=%s" % (ALIAS, PASSWORD)
        print("clipboard:", repr(link))
        check(link == expected, "share link copied to the clipboard")
        shot = screen.shot("typed.png")
        check(shot.count(wx + x0, wy + y0, wx + x1, wy + y1, (220, 226, 240), tolerance=30) > 10,
              "typed alias drawn in the widget text colour")

        click("Start")

        def online():
            s = screen.shot()
            # Glyph pixels are blended with the panel at their edges.
            return s if s.count(wx + sx0, wy + y0, wx + sx0 + 40, wy + y1, ACCENT, tolerance=40) > 5 else None
        try:
            shot = wait_until("the online state", online, limit=45, step=0.5)
        finally:
            screen.shot("after-start.png")
        screen.shot("online.png")
        check(shot.count(wx + sx0, wy + y0, wx + sx0 + 40, wy + y1, OFFLINE) < 3, "\"offline\" gone")
        check(True, "state text in the online colour ACCENT_COLOR")

        close_window(display, int(window))
        code = proc.wait(timeout=30)
        check(code == 0, "exit status 0 after the window closed")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        site.shutdown()
        xvfb.terminate()
        xvfb.wait()
        for claim in CLAIMS:
            os.unlink(claim)
        out.close()
        err.close()
    with open(os.path.join(args.work, "program.out")) as f:
        log = f.read()
    check(PASSWORD not in log, "the password never reaches standard output")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (Failure, subprocess.SubprocessError) as e:
        print("FAIL:", e)
        sys.exit(1)
