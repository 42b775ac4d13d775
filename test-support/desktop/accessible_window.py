"""A window program seen the way assistive technology and a tray host see it, for tests and
benchmarks run under `run-desktop-session --accessibility`.

Imported by Python tests; run as a program for the others:

  accessible_window.py --pid PID [--timeout SECONDS] find ROLE NAME
      waits until the control is shown and prints its text (its name when it has none)
  accessible_window.py --pid PID [--timeout SECONDS] press ROLE NAME
      waits until the control is shown and enabled, then runs its default action (a click)

ROLE is a key of ROLES, NAME the accessible name compared exactly. Exit status 0 on success, 1
when the control did not come in time (the tree is then printed on standard error), 2 on a
usage error.

Controls are found in the program's accessibility tree by role and accessible name, pressed
through their default action and read through their text; the tray icon is read over the
session bus (StatusNotifierItem); focus and closing reach the window as a window manager would
send them, over X.
"""
import argparse
import ctypes
import ctypes.util
import os
import subprocess
import sys
import time
import warnings

import dbus

# The bindings' own calls into their library's older names are theirs to change.
warnings.filterwarnings("ignore", category=DeprecationWarning, module="pyatspi")
import pyatspi  # noqa: E402

ROLES = {
    "heading": pyatspi.ROLE_HEADING,
    "button": pyatspi.ROLE_PUSH_BUTTON,
    "toggle": pyatspi.ROLE_TOGGLE_BUTTON,
    "menuitem": pyatspi.ROLE_MENU_ITEM,
    "radio": pyatspi.ROLE_RADIO_BUTTON,
    "entry": pyatspi.ROLE_ENTRY,
    "dialog": pyatspi.ROLE_DIALOG,
    "alert": pyatspi.ROLE_NOTIFICATION,
    "status": pyatspi.ROLE_STATUS_BAR,
    "option": pyatspi.ROLE_LIST_ITEM,
    "frame": pyatspi.ROLE_FRAME,
    "document": pyatspi.ROLE_DOCUMENT_WEB,
}

TRAY_ITEM = "/org/ayatana/NotificationItem/kestravon_status"
TRAY_INTERFACE = "org.kde.StatusNotifierItem"


class Timeout(AssertionError):
    pass


def _time_scale():
    """KESTRAVON_TEST_TIME_SCALE (a number, at least 1; 1 when unset or unreadable): the one
    setting that stretches every time limit of the tests, for a slower or busier machine."""
    try:
        scale = float(os.environ.get("KESTRAVON_TEST_TIME_SCALE", "1"))
    except ValueError:
        return 1.0
    return scale if 1.0 <= scale <= 1000.0 else 1.0


TIME_SCALE = _time_scale()


def wait_until(what, probe, timeout=60.0, period=0.05):
    """probe()'s first value that is not None; Timeout naming `what` after `timeout` seconds
    (what the wait takes at most on a machine at ordinary load), stretched by the time scale."""
    timeout *= TIME_SCALE
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value is not None:
            return value
        if time.monotonic() > deadline:
            raise Timeout("waited %.0f s for %s" % (timeout, what))
        time.sleep(period)


def _children(node):
    try:
        return [child for child in node if child is not None]
    except Exception:  # a node that went away while it was read
        return []


def _matches(node, role, name):
    try:
        if node.getRole() != ROLES[role]:
            return False
        return name is None or (name(node.name) if callable(name) else node.name == name)
    except Exception:
        return False


def find_all(root, role, name=None):
    """Every node below `root` with the role (a key of ROLES) and, when given, the accessible
    name (a text, or a predicate on it), in document order."""
    found = []
    stack = [root]
    while stack:
        node = stack.pop()
        if _matches(node, role, name):
            found.append(node)
        stack.extend(reversed(_children(node)))
    return found


def text_of(node):
    """The node's text as shown, else its accessible name."""
    try:
        text = node.queryText()
        return text.getText(0, -1)
    except (NotImplementedError, AttributeError):
        return node.name


def subtree_text(node):
    """The names and texts of the node and everything below it, one a line."""
    lines = []
    stack = [node]
    while stack:
        current = stack.pop()
        try:
            shown = current.name or text_of(current).replace("\ufffc", "").strip()
        except Exception:
            continue
        if shown:
            lines.append(shown)
        stack.extend(reversed(_children(current)))
    return "\n".join(lines)


def describe(node, depth=0, limit=400):
    """The tree below `node` as indented "role 'name'" lines, for failure messages."""
    lines = []

    def walk(current, level):
        if len(lines) >= limit:
            return
        try:
            lines.append("%s%s %r" % ("  " * level, current.getRoleName(), current.name))
        except Exception:
            return
        for child in _children(current):
            walk(child, level + 1)

    walk(node, depth)
    return "\n".join(lines)


def enabled(node):
    try:
        return node.getState().contains(pyatspi.STATE_ENABLED)
    except Exception:
        return False


class AccessibleApp:
    """The accessibility tree of the process `pid`."""

    def __init__(self, pid):
        self.pid = pid

    def root(self):
        """The application node, or None while the process has not published it."""
        for app in _children(pyatspi.Registry.getDesktop(0)):
            try:
                if app.get_process_id() == self.pid:
                    return app
            except Exception:
                continue
        return None

    def window_active(self):
        """Whether the program's window holds the input focus, as its accessibility tree says."""
        frame = self.find("frame")
        try:
            return frame is not None and frame.getState().contains(pyatspi.STATE_ACTIVE)
        except Exception:
            return False

    def find(self, role, name=None):
        root = self.root()
        if root is None:
            return None
        found = find_all(root, role, name)
        return found[0] if found else None

    def wait_for(self, role, name=None, timeout=60.0, period=0.05):
        try:
            return wait_until("%s %r" % (role, name), lambda: self.find(role, name), timeout,
                              period)
        except Timeout as timeout_error:
            root = self.root()
            tree = describe(root) if root is not None else "(no tree)"
            raise Timeout("%s; the tree:\n%s" % (timeout_error, tree)) from None

    def wait_gone(self, role, name=None, timeout=60.0):
        wait_until("%s %r to go" % (role, name),
                   lambda: True if self.find(role, name) is None else None, timeout)

    def press(self, role, name, timeout=60.0):
        """Waits for the control to be shown and enabled and runs its default action (a
        click)."""
        node = self.wait_for(role, name, timeout)
        wait_until("%s %r to be enabled" % (role, name), lambda: node if enabled(node) else None,
                   timeout)
        action = node.queryAction()
        action.doAction(0)
        return node

    def text(self):
        root = self.root()
        return subtree_text(root) if root is not None else ""

    def wait_for_text(self, wanted, timeout=60.0):
        """Waits until the names and texts of the tree hold `wanted`."""
        try:
            return wait_until(repr(wanted), lambda: wanted if wanted in self.text() else None,
                              timeout)
        except Timeout as timeout_error:
            raise Timeout("%s; the page read:\n%s" % (timeout_error, self.text())) from None


def click(node, button=1):
    """Clicks the middle of the node with the pointer: for a press that opens a dialog the page
    waits on (an action would wait with it) and for the secondary button."""
    extents = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    subprocess.run(["xdotool", "mousemove", "--sync", str(extents.x + extents.width // 2),
                    str(extents.y + extents.height // 2), "click", str(button)], check=True)


def press_key(key):
    """One key on the keyboard, to whichever window has the focus."""
    subprocess.run(["xdotool", "key", key], check=True)


def tray_title(pid):
    """The StatusNotifierItem title the process `pid` publishes, or None while it has none."""
    bus = dbus.SessionBus()
    daemon = bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")
    for name in daemon.ListNames(dbus_interface="org.freedesktop.DBus"):
        if not name.startswith(":"):
            continue
        try:
            owner = daemon.GetConnectionUnixProcessID(name, dbus_interface="org.freedesktop.DBus")
            if owner != pid:
                continue
            item = bus.get_object(name, TRAY_ITEM, introspect=False)
            return str(item.Get(TRAY_INTERFACE, "Title",
                                dbus_interface="org.freedesktop.DBus.Properties"))
        except dbus.exceptions.DBusException:
            continue
    return None


def window_ids(pid):
    """The X windows of the process `pid` that are mapped."""
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid), "--name",
                            "."], capture_output=True, text=True, check=False)
    return [int(line) for line in found.stdout.split()]


def focus_window(pid):
    """Gives the input focus to the process's window, as a click on it would."""
    windows = wait_until("a window of %d" % pid, lambda: window_ids(pid) or None)
    subprocess.run(["xdotool", "windowfocus", "--sync", str(windows[0])], check=True)


def unfocus_windows():
    """Gives the input focus to the root window, as a click beside every window would."""
    _X11Calls().set_focus_root()


def close_window(pid):
    """Asks the process's window to close the way a window manager's close button does:
    WM_DELETE_WINDOW in a WM_PROTOCOLS client message."""
    windows = wait_until("a window of %d" % pid, lambda: window_ids(pid) or None)
    for window in windows:
        _X11Calls().send_delete(window)


class _XClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _XClientMessage), ("pad", ctypes.c_long * 24)]


class _X11Calls:
    CLIENT_MESSAGE = 33
    REVERT_TO_PARENT = 2

    def __init__(self):
        lib = ctypes.CDLL(ctypes.util.find_library("X11"))
        lib.XOpenDisplay.restype = ctypes.c_void_p
        lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        lib.XInternAtom.restype = ctypes.c_ulong
        lib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        lib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                   ctypes.POINTER(_XEvent)]
        lib.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int,
                                       ctypes.c_ulong]
        lib.XDefaultRootWindow.restype = ctypes.c_ulong
        lib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        lib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        lib.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self._lib = lib

    def _open(self):
        display = self._lib.XOpenDisplay(os.environ["DISPLAY"].encode())
        if not display:
            raise RuntimeError("cannot open the display " + os.environ["DISPLAY"])
        return display

    def send_delete(self, window):
        display = self._open()
        try:
            event = _XEvent()
            event.xclient.type = self.CLIENT_MESSAGE
            event.xclient.window = window
            event.xclient.message_type = self._lib.XInternAtom(display, b"WM_PROTOCOLS", 0)
            event.xclient.format = 32
            event.xclient.data[0] = self._lib.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
            event.xclient.data[1] = 0  # CurrentTime
            self._lib.XSendEvent(display, window, 0, 0, ctypes.byref(event))
            self._lib.XSync(display, 0)
        finally:
            self._lib.XCloseDisplay(display)

    def set_focus_root(self):
        display = self._open()
        try:
            # The root window itself, not PointerRoot: that would hand the focus straight back to
            # a window under the pointer.
            root = self._lib.XDefaultRootWindow(display)
            self._lib.XSetInputFocus(display, root, self.REVERT_TO_PARENT, 0)
            self._lib.XSync(display, 0)
        finally:
            self._lib.XCloseDisplay(display)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pid", type=int, required=True)
    parser.add_argument("--timeout", type=float, default=30.0)
    parser.add_argument("command", choices=["find", "press"])
    parser.add_argument("role", choices=sorted(ROLES))
    parser.add_argument("name")
    args = parser.parse_args()
    app = AccessibleApp(args.pid)
    try:
        if args.command == "press":
            app.press(args.role, args.name, args.timeout)
        else:
            node = app.wait_for(args.role, args.name, args.timeout)
            try:
                shown = text_of(node)
            except Exception:  # a node without a readable text shows its name
                shown = None
            print(shown or args.name)
    except Timeout as timeout_error:
        print("accessible_window: %s" % timeout_error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
