#!/usr/bin/python3
"""Drives the real tolvane window as a person would, against tolvane-board.

Started by real_window_test.sh inside its own X server and D-Bus session, with
the accessibility bus already up. Input goes in only as X input events
(xdotool moves the pointer, clicks and types); the accessibility interface is
used to find where the controls are and to read what the window shows. The
board's frame log tells what really went over the link.

    real_window_driver.py BUILD_DIR WORK_DIR FAILURE_DIR

Exit status 0 when every check passed; otherwise 1, with a screenshot, the
window's accessibility tree and the logs left in FAILURE_DIR.
"""

import os
import queue
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

import pyatspi

# Every wait polls for its condition; this only bounds a wait that never ends.
# Generous because the machine may be loaded.
WAIT_SECONDS = 30

WINDOW_TITLE = "TOLVANE V2.2"


class Failure(Exception):
    pass


def wait_for(what, condition, now=None, seconds=WAIT_SECONDS):
    """Polls `condition` until it is true; `now` describes the state on a timeout."""
    deadline = time.monotonic() + seconds
    last_error = None
    while True:
        try:
            if condition():
                return
        except Failure:  # the tool or the board has gone: no use waiting
            raise
        except Exception as error:  # objects may be rebuilt while the window changes
            last_error = error
        if time.monotonic() > deadline:
            detail = ""
            if now is not None:
                try:
                    detail = f"; it is {now()!r}"
                except Exception as error:
                    detail = f"; reading it failed: {error}"
            if last_error is not None:
                detail += f"; last error: {last_error}"
            raise Failure(f"waited {seconds} s for {what}{detail}")
        time.sleep(0.05)


def check(what, actual, expected):
    if actual != expected:
        raise Failure(f"{what}: expected {expected!r}, got {actual!r}")


def hex_text(frame):
    return " ".join(f"{byte:02X}" for byte in frame)


def request(address, command, parameter):
    check_byte = address ^ command ^ 0x01 ^ parameter
    return [0x68, address, command, 0x01, parameter, check_byte, 0x16]


def bound_not_listening():
    """A socket holding a port on 127.0.0.1 without listening: connections are refused,
    and no other program can take the port while the socket is open."""
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    return holder


def xdotool(*args):
    subprocess.run(["xdotool", *map(str, args)], check=True, timeout=WAIT_SECONDS)


def click_at(x, y):
    """Moves the pointer to (x, y) of the screen and presses button 1 there.

    `mousemove --sync` waits until the pointer has left where it was; when it is
    already at (x, y) it never leaves, and xdotool waits out its own 15 s before it
    clicks. A second click on the same control would pay that each time, so the move
    is left out when the pointer is there already."""
    where = subprocess.run(["xdotool", "getmouselocation", "--shell"], check=True,
                           capture_output=True, text=True, timeout=WAIT_SECONDS).stdout
    location = dict(line.split("=", 1) for line in where.split() if "=" in line)
    if (location.get("X"), location.get("Y")) == (str(x), str(y)):
        xdotool("click", "1")
    else:
        xdotool("mousemove", "--sync", x, y, "click", "1")


class Board:
    """tolvane-board with its standard input, output and frame log."""

    FRAME_LINE = re.compile(r"^\d\d:\d\d:\d\d\.\d{3} (tcp|pty) ([<>]) ((?:[0-9A-F]{2} )*[0-9A-F]{2})\b")

    def __init__(self, program, args, log_path):
        self.log_path = log_path
        self.log_file = open(log_path, "w")
        self.process = subprocess.Popen([program, *args], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=self.log_file,
                                        text=True, bufsize=1)
        self.lines = queue.Queue()
        threading.Thread(target=self._read_output, daemon=True).start()
        self.announced = []

    def wait_ready(self):
        while True:
            line = self.next_line()
            if line == "ready":
                break
            self.announced.append(line)

    def _read_output(self):
        for line in self.process.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def next_line(self):
        try:
            line = self.lines.get(timeout=WAIT_SECONDS)
        except queue.Empty:
            raise Failure("the board said nothing for a long time")
        if line is None:
            raise Failure(f"the board ended (status {self.process.poll()}); see {self.log_path}")
        return line

    def value(self, key):
        """The value of an announced `tcp HOST:PORT` or `pty PATH` line (the last one)."""
        values = [line.split(" ", 1)[1] for line in self.announced if line.startswith(key + " ")]
        if not values:
            raise Failure(f"the board announced no {key}: {self.announced}")
        return values[-1]

    def command(self, text):
        self.process.stdin.write(text + "\n")
        self.process.stdin.flush()
        answer = self.next_line()
        if answer.startswith("error"):
            raise Failure(f"board command {text!r}: {answer}")
        return answer

    def state(self):
        """The board's `state` answer as a dictionary of its key=value words."""
        return dict(word.split("=", 1) for word in self.command("state").split() if "=" in word)

    def frames(self, direction):
        """Frames the board received ('<') or sent ('>'), as hex texts, in order."""
        with open(self.log_path, errors="replace") as log:
            return [match.group(3) for match in map(self.FRAME_LINE.match, log)
                    if match and match.group(2) == direction]

    def stop(self):
        if self.process.poll() is None:
            try:
                self.process.stdin.write("quit\n")
                self.process.stdin.flush()
                self.process.wait(timeout=10)
            except Exception:
                self.process.terminate()
                self.process.wait(timeout=10)
        self.log_file.close()


class Window:
    """The tool's process and its window, seen through X and the accessibility bus."""

    def __init__(self, program, extra_env, log_path, args=()):
        env = dict(os.environ)
        env.update(QT_QPA_PLATFORM="xcb", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
        env.update(extra_env)
        self.log_path = log_path
        self.log_file = open(log_path, "w")
        self.process = subprocess.Popen([program, *args], env=env, stdin=subprocess.DEVNULL,
                                        stdout=self.log_file, stderr=subprocess.STDOUT)
        self.xid = None
        self.root = None

    def wait_shown(self):
        def x_window_found():
            self._check_running()
            found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid",
                                    str(self.process.pid), "--name", "^TOLVANE V2\\.2$"],
                                   capture_output=True, text=True).stdout.split()
            self.xid = found[0] if found else None
            return self.xid is not None

        wait_for("the window to appear", x_window_found)
        wait_for("the window on the accessibility bus", self._find_root)

    def _check_running(self):
        if self.process.poll() is not None:
            raise Failure(f"the tool ended with status {self.process.returncode}")

    def _find_root(self):
        self._check_running()
        desktop = pyatspi.Registry.getDesktop(0)
        for application in desktop:
            if application is None or application.get_process_id() != self.process.pid:
                continue
            for child in application:
                if child is not None and child.name == WINDOW_TITLE:
                    self.application = application
                    self.root = child
                    return True
        return False

    def _message_boxes(self, text):
        self._check_running()
        self.application.clearCache()
        return [top for top in self.application
                if top is not None and top != self.root
                and self.has_state(top, pyatspi.STATE_SHOWING)
                and any(node.getRoleName() == "label" and node.name == text
                        for node in self._walk(top))]

    def dismiss_message_box(self, text):
        """Waits for the modal box saying `text` and closes it with its "OK" button."""
        wait_for(f"a message box {text!r}", lambda: len(self._message_boxes(text)) == 1)
        box = self._message_boxes(text)[0]
        buttons = [node for node in self._walk(box)
                   if node.getRoleName() == "push button" and node.name == "OK"]
        if len(buttons) != 1:
            raise Failure(f"the box {text!r} has {len(buttons)} 'OK' buttons")
        self.click(buttons[0], f"'OK' in the box {text!r}")
        wait_for(f"the box {text!r} to close", lambda: not self._message_boxes(text))

    # Finding controls

    def _fresh(self):
        self._check_running()
        self.root.clearCache()
        return self.root

    @staticmethod
    def _walk(node):
        stack = [node]
        while stack:
            current = stack.pop()
            yield current
            stack.extend(child for child in reversed(list(current)) if child is not None)

    def find(self, role, name, inside=None):
        """The one control with this role and name (inside the named panel, if given)."""
        top = self._fresh()
        if inside is not None:
            top = self.find("panel", inside)
        matches = [node for node in self._walk(top)
                   if node.getRoleName() == role and node.name == name]
        if len(matches) != 1:
            raise Failure(f"{len(matches)} controls {role} {name!r}"
                          + (f" in {inside!r}" if inside else ""))
        return matches[0]

    def at(self, role, left, top):
        """The window's own control of this role whose top-left corner is at (left, top)
        of the client area: for the controls that carry no name of their own."""
        root = self._fresh()
        origin = self.extents(root)
        for node in root:
            if node is not None and node.getRoleName() == role:
                x, y, _, _ = self.extents(node)
                if (x - origin[0], y - origin[1]) == (left, top):
                    return node
        raise Failure(f"no {role} at ({left}, {top}) of the window")

    @staticmethod
    def extents(node):
        box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        return box.x, box.y, box.width, box.height

    # Reading

    @staticmethod
    def text(node):
        node.clearCache()
        return node.queryText().getText(0, -1)

    @staticmethod
    def name(node):
        node.clearCache()
        return node.name

    @staticmethod
    def has_state(node, state):
        node.clearCache()
        return node.getState().contains(state)

    def checked(self, node):
        return self.has_state(node, pyatspi.STATE_CHECKED)

    def enabled(self, node):
        return self.has_state(node, pyatspi.STATE_SENSITIVE)

    # Acting, with real input events only

    def click(self, node, what):
        self._check_running()
        node.clearCache()
        x, y, width, height = self.extents(node)
        if width <= 0 or height <= 0 or not self.has_state(node, pyatspi.STATE_SHOWING):
            raise Failure(f"{what} is not on the screen")
        click_at(x + width // 2, y + height // 2)

    def click_tab(self, caption, control_on_page):
        """Clicks a page tab and waits until a control of that page is on the screen."""
        self.click(self.find("page tab", caption), f"the tab {caption!r}")
        wait_for(f"the page {caption!r} to show",
                 lambda: self.extents(control_on_page())[2] > 0
                 and self.has_state(control_on_page(), pyatspi.STATE_SHOWING))

    def type_into(self, node, text, what):
        """Selects the whole text of an edit and types over it."""
        self.click(node, what)
        wait_for(f"{what} to take the keyboard focus",
                 lambda: self.has_state(node, pyatspi.STATE_FOCUSED))
        xdotool("key", "--clearmodifiers", "ctrl+a")
        xdotool("type", "--delay", "40", text)
        wait_for(f"{what} to read {text!r}", lambda: self.text(node) == text,
                 now=lambda: self.text(node))

    def tick(self, node, ticked, what):
        if self.checked(node) != ticked:
            self.click(node, what)
        wait_for(f"{what} {'ticked' if ticked else 'clear'}",
                 lambda: self.checked(node) == ticked)

    def choose(self, combo, item, what):
        """Picks an item of a drop-down box from the keyboard (Up/Down in its edit)."""
        items = [child.name for child in combo[0]]
        if item not in items:
            raise Failure(f"{what} has no item {item!r}: {items}")
        self.click(combo, what)
        wait_for(f"{what} to take the keyboard focus",
                 lambda: self.has_state(combo, pyatspi.STATE_FOCUSED)
                 or any(self.has_state(child, pyatspi.STATE_FOCUSED) for child in combo))
        current = self.name(combo)
        steps = items.index(item) - (items.index(current) if current in items else -1)
        for _ in range(abs(steps)):
            xdotool("key", "Down" if steps > 0 else "Up")
        wait_for(f"{what} to show {item!r}", lambda: self.name(combo) == item,
                 now=lambda: self.name(combo))

    def type_into_combo(self, combo, text, what, empty_name=""):
        """Types over the whole text of an editable drop-down box ("" empties it). An
        empty box inside a group box is named after the group (`empty_name`)."""
        x, y, width, height = self.extents(combo)
        self._check_running()
        click_at(x + width // 3, y + height // 2)
        wait_for(f"{what} to take the keyboard focus",
                 lambda: self.has_state(combo, pyatspi.STATE_FOCUSED)
                 or any(self.has_state(child, pyatspi.STATE_FOCUSED) for child in combo))
        xdotool("key", "--clearmodifiers", "ctrl+a")
        if text:
            xdotool("type", "--delay", "40", text)
        else:
            xdotool("key", "BackSpace")
        wait_for(f"{what} to read {text!r}", lambda: self.name(combo) == (text or empty_name),
                 now=lambda: self.name(combo))

    def choose_from_none(self, combo, item, what):
        """Picks an item with the Down key in a box that has no item selected."""
        items = [child.name for child in combo[0]]
        self.click(combo, what)
        wait_for(f"{what} to take the keyboard focus",
                 lambda: self.has_state(combo, pyatspi.STATE_FOCUSED)
                 or any(self.has_state(child, pyatspi.STATE_FOCUSED) for child in combo))
        for _ in range(items.index(item) + 1):
            xdotool("key", "Down")
        wait_for(f"{what} to show {item!r}", lambda: self.name(combo) == item,
                 now=lambda: self.name(combo))

    def pick_with_mouse(self, combo, item, what):
        """Opens the box's list with a click on its arrow and clicks the item."""
        x, y, width, height = self.extents(combo)
        self._check_running()
        click_at(x + width - 6, y + height // 2)

        def entry():
            combo.clearCache()
            for child in combo[0]:
                if child is not None and child.name == item:
                    return child
            raise Failure(f"{what} has no item {item!r}")

        wait_for(f"the list of {what} to open",
                 lambda: self.has_state(entry(), pyatspi.STATE_SHOWING)
                 and self.extents(entry())[2] > 0)
        # The list takes a release that comes too soon after opening it for the end of
        # the click that opened it.
        time.sleep(0.6)
        self.click(entry(), f"{item!r} in the list of {what}")
        wait_for(f"{what} to show {item!r}", lambda: self.name(combo) == item,
                 now=lambda: self.name(combo))

    def resize(self, width, height):
        xdotool("windowsize", "--sync", self.xid, width, height)

    def close_by(self, node, what):
        self.click(node, what)
        try:
            self.process.wait(timeout=WAIT_SECONDS)
        except subprocess.TimeoutExpired:
            raise Failure(f"the tool is still running after {what}")
        check(f"exit status after {what}", self.process.returncode, 0)

    def dump(self):
        """The accessibility tree as text, for a failure report."""
        lines = []

        def visit(node, depth):
            try:
                x, y, width, height = self.extents(node)
                states = [pyatspi.stateToString(s) for s in node.getState().getStates()]
                try:
                    text = node.queryText().getText(0, -1)
                except NotImplementedError:
                    text = None
                lines.append(f"{'  ' * depth}{node.getRoleName()} {node.name!r} "
                             f"({x}, {y}, {width} x {height})"
                             + (f" text {text!r}" if text is not None else "")
                             + f" [{', '.join(states)}]")
                for child in node:
                    if child is not None:
                        visit(child, depth + 1)
            except Exception as error:
                lines.append(f"{'  ' * depth}? {error}")

        if self.root is not None:
            self.root.clearCache()
            visit(self.root, 0)
        return "\n".join(lines)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log_file.close()


class Session:
    """The window's controls, by their layout names, and one checked operation."""

    def __init__(self, window, board):
        self.w = window
        self.board = board

    # Controls without a name of their own are found at their layout place.
    def Edit1(self):
        return self.w.at("text", 16, 96)

    def Edit2(self):
        return self.w.at("text", 10, 152)

    def Edit4(self):
        return self.w.at("text", 120, 296)

    def Edit5(self):
        return self.w.at("text", 120, 328)

    def SpinEdit4(self):
        return self.w.at("spin button", 136, 160)

    def SpinEdit1(self):
        return self.w.at("spin button", 168, 240)

    def Label1(self):
        return self.w.at("label", 288, 248)

    def ListBox1(self):
        return self.w.at("list", 8, 360)

    def ComboBox3(self):
        return self.w.at("combo box", 136, 96)

    def status(self):
        return self.w.name(self.Label1())

    def log_lines(self):
        log = self.ListBox1()
        log.clearCache()
        return [item.name for item in log if item is not None]

    def operate(self, button, what, sent, status):
        """Presses an operation button and checks the whole exchange: the one frame the
        board received, the reply it sent, "Send Data", "Received data", the log
        and the status line (None: left alone, so checked to be empty)."""
        received_before = len(self.board.frames("<"))
        replies_before = len(self.board.frames(">"))
        self.w.click(button, what)
        wait_for(f"the board to receive the frame of {what}",
                 lambda: len(self.board.frames("<")) > received_before)
        check(f"frame received for {what}", self.board.frames("<")[received_before:],
              [hex_text(sent)])
        wait_for(f"the board to answer {what}",
                 lambda: len(self.board.frames(">")) > replies_before)
        reply = self.board.frames(">")[replies_before]
        wait_for(f"'Received data' to show the reply to {what} ({reply})",
                 lambda: self.w.text(self.Edit5()) == reply,
                 now=lambda: self.w.text(self.Edit5()))
        check(f"'Send Data' after {what}", self.w.text(self.Edit4()), hex_text(sent))
        if status is None:
            check(f"status line after {what}", self.status(), "")
        else:
            wait_for(f"status line {status!r} after {what}", lambda: self.status() == status,
                     now=self.status)
        check(f"last log lines after {what}", self.log_lines()[-2:], [hex_text(sent), reply])
        check(f"frames received after {what}", len(self.board.frames("<")), received_before + 1)
        return [int(byte, 16) for byte in reply.split()]

    def check_boxes(self, names, ticked, when):
        actual = [self.w.checked(self.w.find("check box", name)) for name in names]
        check(f"{', '.join(names)} {when}", actual, ticked)


def reply_frame(address, status, data):
    frame = [0x68, address, status, len(data)] + list(data)
    check_byte = 0
    for byte in frame[1:]:
        check_byte ^= byte
    return frame + [check_byte, 0x16]


def fault_checks(s, w, board, address, split):
    """What the window shows when the board misbehaves: an error status stays on the
    status line; bytes that are no frame end in "time out!"; (with `split`) a reply
    in two segments is taken whole; a reset reply arriving while "Read State" waits
    is not taken as the state. Run on the State page."""
    reset = w.find("push button", "Reset Devicee")
    read_state = w.find("push button", "Read State")
    w.type_into(s.SpinEdit1(), "1000", "the 'Out time' box")

    check("board fault", board.command("fault once status:83"), "ok")
    w.click(reset, "'Reset Devicee' (reply with status 83)")
    wait_for("status line 'Parameter Error!'", lambda: s.status() == "Parameter Error!",
             now=s.status)
    time.sleep(1.5)  # past "Out time"
    check("status line after 'Out time' (the board's answer stays)", s.status(),
          "Parameter Error!")

    check("board fault", board.command("fault once garbage:3"), "ok")
    w.click(reset, "'Reset Devicee' (garbage before the reply)")
    wait_for("'time out!' after bytes that are no frame", lambda: s.status() == "time out!",
             now=s.status)
    reset_reply = hex_text(reply_frame(address, 0, [0]))

    for fault in (["split:30:2", "split:45:6"] if split else []):
        check("board fault", board.command(f"fault once {fault}"), "ok")
        w.click(reset, f"'Reset Devicee' (reply {fault})")
        wait_for(f"'Reset Device Successful!' for a reply {fault}",
                 lambda: s.status() == "Reset Device Successful!", now=s.status)
        check(f"'Received data' for a reply {fault}", w.text(s.Edit5()), reset_reply)
        time.sleep(1.5)
        check(f"status line after 'Out time' ({fault})", s.status(), "Reset Device Successful!")

    # The reset's reply comes late, after "Read State" was pressed; the state reply later.
    w.type_into(s.SpinEdit1(), "4000", "the 'Out time' box")
    check("board inputs", board.command("inputs 0001"), "ok")
    check("board fault", board.command("fault once delay:800"), "ok")
    received_before = len(board.frames("<"))
    w.click(reset, "'Reset Devicee' (late reply)")
    wait_for("the board to receive the reset", lambda: len(board.frames("<")) > received_before)
    check("board fault", board.command("fault once delay:1500"), "ok")
    w.click(read_state, "'Read State' before the reset's reply")
    wait_for("'Received data' to show the reset's reply",
             lambda: w.text(s.Edit5()) == reset_reply, now=lambda: w.text(s.Edit5()))
    check("status line after the reset's reply while 'Read State' waits", s.status(), "")
    s.check_boxes(["IN0", "IN1", "IN2", "IN3", "RLY0", "RLY1", "RLY2", "RLY3"], [False] * 8,
                  "after the reset's reply")
    wait_for("'Read ok!' for the state reply", lambda: s.status() == "Read ok!", now=s.status)
    check("'Received data' for the state reply", w.text(s.Edit5()),
          hex_text(reply_frame(address, 0, [0xFE, 0xFF])))
    s.check_boxes(["IN0", "IN1", "IN2", "IN3"], [True, False, False, False],
                  "after the state reply")


def connection_end_checks(s, w, board, connect, open_com):
    """The board closing or resetting the connection: the window shows it ended, as
    after the user's "close TCP"; a reset says so once, a close not at all."""
    read_state = w.find("push button", "Read State")
    for fault, box in (("close", None), ("reset", "Can not connect this IP")):
        check("board fault", board.command(f"fault once {fault}"), "ok")
        w.click(read_state, f"'Read State' (connection {fault})")
        if box:
            w.dismiss_message_box(box)
        wait_for(f"the button to become 'connect TCP' after a {fault}",
                 lambda: w.name(connect) == "connect TCP", now=lambda: w.name(connect))
        wait_for(f"'Open com' usable after a {fault}", lambda: w.enabled(open_com))
        time.sleep(0.5)
        check(f"message boxes after a {fault}",
              len(w._message_boxes("Can not connect this IP")), 0)
        wait_for("the board to let the client go", lambda: board.state()["tcp-client"] == "none")
        w.click(connect, "'connect TCP'")
        wait_for("the button to become 'close TCP'", lambda: w.name(connect) == "close TCP",
                 now=lambda: w.name(connect))


def tcp_run(run):
    board = run.start_board(["--tcp", "127.0.0.1:0"], "board-tcp.log")
    host, port = board.value("tcp").rsplit(":", 1)
    w = run.start_window({}, "tool-tcp.log")
    s = Session(w, board)

    # The window where it belongs, then enlarged to bring the lower strip in.
    x, y, width, height = w.extents(w._fresh())
    check("window place and client size", (x, y, width, height), (274, 129, 632, 278))
    w.resize(632, 470)
    wait_for("the enlarged window", lambda: w.extents(w._fresh())[3] == 470)
    for control, name in [(s.Edit4, "'Send Data'"), (s.Edit5, "'Received data'"),
                          (s.ListBox1, "the log")]:
        check(f"{name} on the screen", w.has_state(control(), pyatspi.STATE_SHOWING), True)
    check("status line at start", s.status(), "")
    check("Device ID at start", w.text(s.SpinEdit4()), "1")

    # A longer "Out time", so a busy machine cannot turn a slow reply into a time-out.
    w.type_into(s.SpinEdit1(), "3000", "the 'Out time' box")
    w.type_into(s.Edit2(), host, "the 'Target IP' box")
    w.type_into(s.Edit1(), port, "the 'Target Port' box")
    connect = w.find("push button", "Connect TCP")
    open_com = w.find("push button", "Open com")
    w.click(connect, "'Connect TCP'")
    wait_for("the button to become 'close TCP'", lambda: w.name(connect) == "close TCP",
             now=lambda: w.name(connect))
    check("'Open com' usable while TCP is connected", w.enabled(open_com), False)

    # Set: a new ID, then a new baud rate, both addressed to the board's ID.
    w.click_tab("Set", lambda: w.find("spin button", "Set ID"))
    w.type_into(w.find("spin button", "Set ID"), "7", "the 'Set ID' box")
    s.operate(w.find("push button", "Begin Set", inside="Set ID"), "'Begin Set' (Set ID)",
              request(1, 0xA0, 7), "Set ID Successful!")
    check("Device ID after Set ID", w.text(s.SpinEdit4()), "7")
    w.choose(w.find("combo box", "9600BPS"), "19200BPS", "the 'Set Baudrate' box")
    s.operate(w.find("push button", "Begin Set", inside="Set Baudrate"),
              "'Begin Set' (Set Baudrate)", request(7, 0xA1, 2), "Set Baudrate Successful!")
    check("COM baud box after Set Baudrate", w.name(s.ComboBox3()), "19200")
    check("board after Set ID and Set Baudrate", (board.state()["id"], board.state()["baud"]),
          ("7", "2"))

    # Operation Relay: OUT1 and OUT3 on.
    w.click_tab("Operation Relay ", lambda: w.find("check box", "OUT0"))
    w.tick(w.find("check box", "OUT1"), True, "OUT1")
    w.tick(w.find("check box", "OUT3"), True, "OUT3")
    check("'On Relay' selected at start", w.checked(w.find("radio button", "On Relay")), True)
    s.operate(w.find("push button", "Start"), "'Start' (On Relay)", request(7, 0xA2, 0x0A),
              "On Relay Successful!")

    # State: version, inputs and relays.
    check("board inputs", board.command("inputs 1001"), "ok")
    w.click_tab("State", lambda: w.find("push button", "Read Version"))
    reply = s.operate(w.find("push button", "Read Version"), "'Read Version'",
                      request(7, 0xA6, 0), None)
    check("version reply", bytes(reply[4:18]), b"TOLVANE-B V1.0")
    check("version label", w.name(w.find("label", "TOLVANE-B V1.0")), "TOLVANE-B V1.0")
    s.operate(w.find("push button", "Read State"), "'Read State'", request(7, 0xA7, 0),
              "Read ok!")
    s.check_boxes(["IN0", "IN1", "IN2", "IN3"], [True, False, False, True], "after Read State")
    s.check_boxes(["RLY0", "RLY1", "RLY2", "RLY3"], [False, True, False, True],
                  "after Read State")

    # Operation Relay again: OUT3 off, then read the state back.
    w.click_tab("Operation Relay ", lambda: w.find("check box", "OUT0"))
    w.click(w.find("radio button", "Off Relay"), "'Off Relay'")
    wait_for("'Off Relay' selected", lambda: w.checked(w.find("radio button", "Off Relay")))
    w.tick(w.find("check box", "OUT1"), False, "OUT1")
    s.operate(w.find("push button", "Start"), "'Start' (Off Relay)", request(7, 0xA3, 0x08),
              "Off Relay Successful!")
    check("board inputs", board.command("inputs 0110"), "ok")
    w.click_tab("State", lambda: w.find("push button", "Read State"))
    s.operate(w.find("push button", "Read State"), "'Read State'", request(7, 0xA7, 0),
              "Read ok!")
    s.check_boxes(["IN0", "IN1", "IN2", "IN3"], [False, True, True, False], "after Off Relay")
    s.check_boxes(["RLY0", "RLY1", "RLY2", "RLY3"], [False, True, False, False],
                  "after Off Relay")

    # Reset switches every relay off.
    s.operate(w.find("push button", "Reset Devicee"), "'Reset Devicee'", request(7, 0xA8, 0),
              "Reset Device Successful!")
    s.operate(w.find("push button", "Read State"), "'Read State'", request(7, 0xA7, 0),
              "Read ok!")
    s.check_boxes(["RLY0", "RLY1", "RLY2", "RLY3"], [False] * 4, "after Reset")

    fault_checks(s, w, board, 7, split=True)
    connection_end_checks(s, w, board, connect, open_com)

    # Close the connection, then the program with "Exit".
    w.click(connect, "'close TCP'")
    wait_for("the button to become 'connect TCP'", lambda: w.name(connect) == "connect TCP",
             now=lambda: w.name(connect))
    wait_for("'Open com' usable again", lambda: w.enabled(open_com))
    w.close_by(w.find("push button", "Exit"), "'Exit'")


def pty_run(run):
    link = f"{run.work}/board"
    board = run.start_board(["--pty", link], "board-pty.log")
    w = run.start_window({"TOLVANE_COM1": link}, "tool-pty.log")
    s = Session(w, board)
    w.resize(632, 470)
    wait_for("the enlarged window", lambda: w.extents(w._fresh())[3] == 470)
    w.type_into(s.SpinEdit1(), "3000", "the 'Out time' box")

    check("port picked at start", w.name(w.at("combo box", 136, 67)), "COM1")
    open_com = w.find("push button", "Open com")
    connect = w.find("push button", "Connect TCP")
    w.click(open_com, "'Open com'")
    wait_for("the button to become 'CLOSE'", lambda: w.name(open_com) == "CLOSE",
             now=lambda: w.name(open_com))
    check("'Connect TCP' usable with the port open", w.enabled(connect), False)

    w.click_tab("State", lambda: w.find("push button", "Read Version"))
    s.operate(w.find("push button", "Read Version"), "'Read Version'", request(1, 0xA6, 0), None)
    check("version label", w.name(w.find("label", "TOLVANE-B V1.0")), "TOLVANE-B V1.0")

    w.click_tab("Operation Relay ", lambda: w.find("check box", "OUT0"))
    w.tick(w.find("check box", "OUT0"), True, "OUT0")
    w.tick(w.find("check box", "OUT2"), True, "OUT2")
    s.operate(w.find("push button", "Start"), "'Start' (On Relay)", request(1, 0xA2, 0x05),
              "On Relay Successful!")

    # A new baud rate: board and port both move to it, and the next exchange still works.
    w.click_tab("Set", lambda: w.find("push button", "Begin Set", inside="Set Baudrate"))
    w.choose(w.find("combo box", "9600BPS"), "115200BPS", "the 'Set Baudrate' box")
    s.operate(w.find("push button", "Begin Set", inside="Set Baudrate"),
              "'Begin Set' (Set Baudrate)", request(1, 0xA1, 5), "Set Baudrate Successful!")
    check("COM baud box after Set Baudrate", w.name(s.ComboBox3()), "115200")
    # Both ends share the line settings of a pseudo-terminal, and the tool sets its rate
    # after the board has: a wrong rate chosen by the tool would show here.
    check("line rate after Set Baudrate", board.state()["pty-rate"], "115200")

    check("board inputs", board.command("inputs 0010"), "ok")
    w.click_tab("State", lambda: w.find("push button", "Read State"))
    s.operate(w.find("push button", "Read State"), "'Read State'", request(1, 0xA7, 0),
              "Read ok!")
    s.check_boxes(["IN0", "IN1", "IN2", "IN3"], [False, True, False, False], "after Read State")
    s.check_boxes(["RLY0", "RLY1", "RLY2", "RLY3"], [True, False, True, False],
                  "after Read State")

    fault_checks(s, w, board, 1, split=False)

    w.click(open_com, "'CLOSE'")
    wait_for("the button to become 'OPEN'", lambda: w.name(open_com) == "OPEN",
             now=lambda: w.name(open_com))
    wait_for("'Connect TCP' usable again", lambda: w.enabled(connect))
    w.close_by(w.find("push button", "Exit"), "'Exit'")


def combo_run(run):
    """The editable drop-down boxes: a typed text selects no item, whatever it says;
    picking from the list selects. "Set Baudrate" with no item sends 0xFF; every port
    entry opens its own port. COM1 and COM2 lead nowhere here, COM12 to the board."""
    link = f"{run.work}/board"
    board = run.start_board(["--pty", link], "board-combo.log")
    w = run.start_window({"TOLVANE_COM1": f"{run.work}/no-com1",
                          "TOLVANE_COM2": f"{run.work}/no-com2",
                          "TOLVANE_COM12": link}, "tool-combo.log")
    s = Session(w, board)
    w.resize(632, 470)
    wait_for("the enlarged window", lambda: w.extents(w._fresh())[3] == 470)
    w.type_into(s.SpinEdit1(), "3000", "the 'Out time' box")
    open_com = w.find("push button", "Open com")
    port_box = w.at("combo box", 136, 67)

    def open_port():
        caption = w.name(open_com)
        w.click(open_com, f"'{caption}'")
        wait_for("the button to become 'CLOSE'", lambda: w.name(open_com) == "CLOSE",
                 now=lambda: w.name(open_com))

    def close_port():
        w.click(open_com, "'CLOSE'")
        wait_for("the button to become 'OPEN'", lambda: w.name(open_com) == "OPEN",
                 now=lambda: w.name(open_com))

    # "COM12" opens COM12, the board, not the port used before.
    w.choose(port_box, "COM12", "the port box")
    open_port()
    w.click_tab("State", lambda: w.find("push button", "Read State"))
    s.operate(w.find("push button", "Read State"), "'Read State' on COM12", request(1, 0xA7, 0),
              "Read ok!")
    close_port()

    # A typed port name selects nothing, also when it is an item's caption: the port
    # used before (COM12) opens again, not COM1. A typed rate over a picked one leaves
    # the rate the port had: 9600, neither 19200 nor 115200.
    w.choose_from_none(s.ComboBox3(), "19200", "the COM baud box")
    w.type_into_combo(s.ComboBox3(), "115200", "the COM baud box")
    w.type_into_combo(port_box, "COM1", "the port box")
    open_port()
    check("line rate after a typed rate", board.state()["pty-rate"], "9600")
    s.operate(w.find("push button", "Read State"), "'Read State' after a typed port",
              request(1, 0xA7, 0), "Read ok!")

    # "Set Baudrate" emptied: 0xFF goes out and the board refuses it. Should a board
    # accept it, the COM baud box is left with no item (its text empty) and the port
    # keeps its rate.
    w.pick_with_mouse(s.ComboBox3(), "38400", "the COM baud box")
    w.click_tab("Set", lambda: w.find("push button", "Begin Set", inside="Set Baudrate"))
    baud_box = w.find("combo box", "9600BPS")
    begin = w.find("push button", "Begin Set", inside="Set Baudrate")

    def set_no_rate(session, over):
        w.type_into_combo(baud_box, "", "the 'Set Baudrate' box", empty_name="Set Baudrate")
        frames = session.board.frames
        received_before = len(frames("<"))
        w.click(begin, f"'Begin Set' (Set Baudrate) with no rate over {over}")
        wait_for(f"the board to receive the frame over {over}",
                 lambda: len(frames("<")) > received_before)
        check(f"frame for no rate over {over}", frames("<")[received_before:],
              [hex_text(request(1, 0xA1, 0xFF))])
        wait_for(f"status line 'Parameter Error!' over {over}",
                 lambda: session.status() == "Parameter Error!", now=session.status)
        check("board fault", session.board.command("fault once status:00"), "ok")
        session.operate(begin, f"'Begin Set' (Set Baudrate) with no rate, accepted, over {over}",
                        request(1, 0xA1, 0xFF), "Set Baudrate Successful!")
        check(f"COM baud box after an accepted 0xFF over {over}", w.name(s.ComboBox3()), "")

    set_no_rate(s, "the pseudo-terminal")
    check("line rate after an accepted 0xFF", board.state()["pty-rate"], "9600")

    # Picking from the list selects again: "57600BPS" sends index 4.
    w.pick_with_mouse(baud_box, "57600BPS", "the 'Set Baudrate' box")
    s.operate(begin, "'Begin Set' (Set Baudrate) 57600", request(1, 0xA1, 4),
              "Set Baudrate Successful!")
    check("COM baud box after Set Baudrate", w.name(s.ComboBox3()), "57600")
    check("line rate after Set Baudrate", board.state()["pty-rate"], "57600")

    close_port()

    # The same over TCP, with a rate picked in the COM baud box beforehand.
    tcp_board = run.start_board(["--tcp", "127.0.0.1:0"], "board-combo-tcp.log")
    host, port = tcp_board.value("tcp").rsplit(":", 1)
    w.type_into(s.Edit2(), host, "the 'Target IP' box")
    w.type_into(s.Edit1(), port, "the 'Target Port' box")
    connect = w.find("push button", "Connect TCP")
    w.click(connect, "'Connect TCP'")
    wait_for("the button to become 'close TCP'", lambda: w.name(connect) == "close TCP",
             now=lambda: w.name(connect))
    check("COM baud box before", w.name(s.ComboBox3()), "57600")
    set_no_rate(Session(w, tcp_board), "TCP")
    check("board rate after an accepted 0xFF", tcp_board.state()["baud"], "1")
    w.click(connect, "'close TCP'")
    wait_for("the button to become 'connect TCP'", lambda: w.name(connect) == "connect TCP",
             now=lambda: w.name(connect))
    w.close_by(w.find("push button", "Exit"), "'Exit'")


def settings_run(run):
    """The link choices kept between runs: chosen in one run, shown by the next; a
    damaged field told in one line and replaced; --no-settings reads and writes nothing."""
    config = tempfile.mkdtemp(prefix="config-roundtrip-", dir=run.work)
    settings_file = f"{config}/tolvane/tolvane.ini"
    env = {"XDG_CONFIG_HOME": config}

    def port_box(w):
        return w.at("combo box", 136, 67)

    def shown(w, s):
        return {"port": w.name(port_box(w)), "rate": w.name(s.ComboBox3()),
                "ip": w.text(s.Edit2()), "tcp port": w.text(s.Edit1()),
                "id": w.text(s.SpinEdit4()),
                "State page": w.has_state(w.find("push button", "Read State"),
                                          pyatspi.STATE_SHOWING)}

    layout = {"port": "COM1", "rate": "9600", "ip": "127.0.0.1", "tcp port": "20108",
              "id": "1", "State page": False}
    chosen = {"port": "COM5", "rate": "19200", "ip": "10.0.0.7", "tcp port": "4196",
              "id": "42", "State page": True}

    # First start: the layout's values; the user's choices, then "Exit".
    w = run.start_window(env, "tool-settings-1.log")
    s = Session(w, None)
    check("values at the first start", shown(w, s), layout)
    w.choose(port_box(w), "COM5", "the port box")
    w.choose_from_none(s.ComboBox3(), "19200", "the COM baud box")
    w.type_into(s.Edit2(), "10.0.0.7", "the 'Target IP' box")
    w.type_into(s.Edit1(), "4196", "the 'Target Port' box")
    w.type_into(s.SpinEdit4(), "42", "the 'Device ID' box")
    w.click_tab("State", lambda: w.find("push button", "Read State"))
    w.close_by(w.find("push button", "Exit"), "'Exit'")
    check("settings file written", os.path.isfile(settings_file), True)

    # Restart: the same choices.
    w = run.start_window(env, "tool-settings-2.log")
    s = Session(w, None)
    check("values after a restart", shown(w, s), chosen)
    w.close_by(w.find("push button", "Exit"), "'Exit'")
    with open(w.log_path) as log:
        check("messages of a clean restart", [line for line in log if "settings" in line], [])

    # A damaged device ID: one line names it, the window starts with ID 1 and keeps
    # the other choices.
    with open(settings_file) as stored:
        text = stored.read()
    with open(settings_file, "w") as damaged:
        damaged.write(re.sub(r"device_id=\d+", "device_id=999", text))
    w = run.start_window(env, "tool-settings-3.log")
    s = Session(w, None)
    check("values after a damaged device ID", shown(w, s), dict(chosen, id="1"))
    w.close_by(w.find("push button", "Exit"), "'Exit'")
    with open(w.log_path) as log:
        told = [line.rstrip("\n") for line in log if "settings" in line]
    check("lines told about the damaged file", len(told), 1)
    if "device_id=999" not in told[0]:
        raise Failure(f"the line does not name the damaged field: {told[0]!r}")

    # --no-settings: the layout's values, and the file is left as it was.
    with open(settings_file, "rb") as stored:
        before = stored.read()
    w = run.start_window(env, "tool-settings-4.log", ["--no-settings"])
    s = Session(w, None)
    check("values with --no-settings", shown(w, s), layout)
    w.choose(port_box(w), "COM2", "the port box")
    w.close_by(w.find("push button", "Exit"), "'Exit'")
    with open(settings_file, "rb") as stored:
        check("settings file after --no-settings", stored.read(), before)


class Run:
    """The processes of one run; on a failure it keeps what shows the fault."""

    def __init__(self, build, work, failure_dir):
        self.build = build
        self.work = work
        self.log_dir = f"{work}/logs"
        self.failure_dir = failure_dir
        self.boards = []
        self.windows = []
        os.makedirs(self.log_dir, exist_ok=True)

    def start_board(self, args, log_name):
        board = Board(f"{self.build}/board/tolvane-board", args, f"{self.log_dir}/{log_name}")
        self.boards.append(board)
        board.wait_ready()
        return board

    def start_window(self, extra_env, log_name, args=()):
        """Starts the tool; its settings go to a folder of this run's own unless
        `extra_env` names one (XDG_CONFIG_HOME)."""
        env = dict(extra_env)
        if "XDG_CONFIG_HOME" not in env:
            env["XDG_CONFIG_HOME"] = tempfile.mkdtemp(prefix="config-", dir=self.work)
        window = Window(f"{self.build}/app/tolvane", env, f"{self.log_dir}/{log_name}", args)
        self.windows.append(window)
        window.wait_shown()
        return window

    def keep_failure(self):
        os.makedirs(self.failure_dir, exist_ok=True)
        save_screen(self.failure_dir)
        for number, window in enumerate(self.windows):
            try:
                with open(f"{self.failure_dir}/accessibility-{number}.txt", "w") as out:
                    out.write(window.dump() + "\n")
            except Exception as error:
                print(f"could not save the accessibility tree: {error}")

    def stop(self, failed):
        for window in self.windows:
            window.stop()
        for board in self.boards:
            board.stop()
        if failed:
            for name in os.listdir(self.log_dir):
                shutil.copy(f"{self.log_dir}/{name}", self.failure_dir)


def save_screen(failure_dir):
    subprocess.run(["import", "-window", "root", f"{failure_dir}/screen.png"], timeout=60)


SCENARIOS = {
    "tcp": ("TCP", tcp_run),
    "pty": ("a pseudo-terminal", pty_run),
    "combo": ("the drop-down boxes", combo_run),
    "settings": ("settings kept between runs", settings_run),
}


def main():
    """real_window_driver.py BUILD WORK FAILURE_DIR [SCENARIO...]: the scenarios named
    (all of them when none is), one after the other."""
    build, work, failure_dir = sys.argv[1:4]
    chosen = sys.argv[4:] or list(SCENARIOS)
    unknown = [name for name in chosen if name not in SCENARIOS]
    if unknown:
        print(f"unknown scenario {', '.join(unknown)}; known: {', '.join(SCENARIOS)}", flush=True)
        return 2
    for label, scenario in (SCENARIOS[name] for name in chosen):
        started = time.monotonic()
        run = Run(build, work, failure_dir)
        failed = True
        try:
            scenario(run)
            failed = False
        except Failure as error:
            print(f"FAILED over {label}: {error}", flush=True)
            run.keep_failure()
        except BaseException:
            print(f"FAILED over {label}:", flush=True)
            run.keep_failure()
            raise
        finally:
            run.stop(failed)
            if failed:
                print(f"screenshot, accessibility trees and logs kept in {failure_dir}", flush=True)
        if failed:
            return 1
        print(f"ok over {label} ({time.monotonic() - started:.1f} s)", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
