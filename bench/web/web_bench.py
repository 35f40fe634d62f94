#!/usr/bin/python3
"""Figures of the web front door, printed (no pass or fail).

    web_bench.py --build BUILD_DIR [--commands N] [--streams N] [--inputs N]
    web_bench.py URL BOARD PID [--password P] [--commands N] [--streams N]

With --build: in one run, a broker of its own (mosquitto on a free loopback port),
a simulated board (BUILD_DIR/board/tolvane-board over TCP) and the daemon
(BUILD_DIR/mqtt/tolvane-mqtt) with [broker] and [web]. Prints:
  - a relay command to the board's relay switched: over HTTP (POST .../relays/0
    toggle, answered once the board has answered) and through MQTT (.../relay/0/set
    TOGGLE to the retained .../relay/1 state, published once the board has answered),
    p50 and p95 of N each, one over each in turn;
  - an input changed on the board to its event in an event-stream client, against
    the poll interval;
  - the daemon's RSS and CPU over 10 s at rest with no event streams, then with
    --streams event streams connected;
  - the page's bytes (index.html, app.css, app.js) and its load time in headless
    Chromium (when Chromium, its driver and Selenium are installed).
With URL BOARD PID: the same HTTP figures against a server already running (the web
test server, tests/support_web/web_test_server.cpp, for the front door alone).
"""
import argparse
import base64
import http.client
import os
import re
import shutil
import socket
import statistics
import struct
import subprocess
import tempfile
import time
import urllib.parse

POLL_MS = 500  # the default poll interval


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def percentiles(times):
    times = sorted(times)
    return statistics.median(times), times[max(0, int(len(times) * 0.95) - 1)], times[-1]


class MqttClient:
    """Just enough MQTT 3.1.1 for the figures: connect, subscribe, publish at QoS 0."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buffer = b""
        name = b"tolvane-web-bench"
        body = b"\x00\x04MQTT\x04\x02\x00\x3c" + struct.pack(">H", len(name)) + name
        self.send(0x10, body)
        kind, _ = self.packet()
        assert kind == 0x20, "no CONNACK"

    @staticmethod
    def length(n):
        out = b""
        while True:
            byte, n = n % 128, n // 128
            out += bytes([byte | (0x80 if n else 0)])
            if not n:
                return out

    def send(self, header, body):
        self.sock.sendall(bytes([header]) + self.length(len(body)) + body)

    def read(self, n):
        while len(self.buffer) < n:
            more = self.sock.recv(65536)
            if not more:
                raise RuntimeError("the broker closed the connection")
            self.buffer += more
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def packet(self):
        header = self.read(1)[0]
        n, shift = 0, 0
        while True:
            byte = self.read(1)[0]
            n |= (byte & 0x7F) << shift
            shift += 7
            if not byte & 0x80:
                break
        return header & 0xF0, self.read(n)

    def subscribe(self, topic):
        t = topic.encode()
        self.send(0x82, b"\x00\x01" + struct.pack(">H", len(t)) + t + b"\x00")
        while self.packet()[0] != 0x90:
            pass

    def publish(self, topic, payload):
        t = topic.encode()
        self.send(0x30, struct.pack(">H", len(t)) + t + payload.encode())

    def message(self):
        while True:
            kind, body = self.packet()
            if kind == 0x30:
                n = struct.unpack(">H", body[:2])[0]
                return body[2:2 + n].decode(), body[2 + n:].decode()


class Setup:
    """The broker, the board and the daemon, in a directory of their own."""

    def __init__(self, build):
        self.scratch = tempfile.mkdtemp(prefix="tolvane-web-bench-")
        self.processes = []
        self.mqtt_port = free_port()
        conf = os.path.join(self.scratch, "mosquitto.conf")
        with open(conf, "w") as out:
            out.write("listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n" % self.mqtt_port)
            if os.getuid() == 0:
                out.write("user root\n")
        self.broker = self.start(["/usr/sbin/mosquitto", "-c", conf], "broker.log")
        self.wait_port(self.mqtt_port)
        self.board = subprocess.Popen([os.path.join(build, "board/tolvane-board"), "--tcp", "127.0.0.1:0",
                                       "--boards", "1", "--quiet"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      text=True)
        self.processes.append(self.board)
        board_port = None
        while True:
            line = self.board.stdout.readline()
            if line.startswith("tcp "):
                board_port = int(line.split()[1].rsplit(":", 1)[1])
            if line.strip() == "ready" or not line:
                break
        config = os.path.join(self.scratch, "mqtt.toml")
        with open(config, "w") as out:
            out.write('state_directory = "%s/state"\n[broker]\nhost = "127.0.0.1"\nport = %d\n'
                      'client_id = "bench"\n[web]\nlisten = "127.0.0.1:0"\n'
                      '[[line]]\nname = "bus1"\nhost = "127.0.0.1"\nport = %d\n'
                      '[[board]]\nname = "pumps"\nid = 1\nline = "bus1"\npoll_ms = %d\n'
                      % (self.scratch, self.mqtt_port, board_port, POLL_MS))
        self.daemon_log = os.path.join(self.scratch, "daemon.log")
        self.daemon = self.start([os.path.join(build, "mqtt/tolvane-mqtt"), "--config", config], "daemon.log")
        deadline = time.monotonic() + 20
        self.url = None
        while not self.url and time.monotonic() < deadline:
            with open(self.daemon_log) as log:
                text = log.read()
            found = re.search(r"the page and the API on (http://127\.0\.0\.1:\d+/)", text)
            if found and "board pumps: online" in text:
                self.url = found.group(1)
            time.sleep(0.05)
        if not self.url:
            raise SystemExit("the daemon did not start:\n" + open(self.daemon_log).read())

    def start(self, command, log):
        with open(os.path.join(self.scratch, log), "w") as out:
            process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=out, stderr=out)
        self.processes.append(process)
        return process

    @staticmethod
    def wait_port(port):
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise SystemExit("the broker did not listen")

    def board_command(self, line):
        self.board.stdin.write(line + "\n")
        self.board.stdin.flush()
        return self.board.stdout.readline().strip()

    def close(self):
        for process in reversed(self.processes):
            if process is self.board:
                try:
                    self.board_command("quit")
                except OSError:
                    pass
            else:
                process.terminate()
            try:
                process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                process.kill()
        shutil.rmtree(self.scratch, ignore_errors=True)


class HttpCommands:
    def __init__(self, host, port, headers, board):
        self.connection = http.client.HTTPConnection(host, port, timeout=10)
        self.headers = headers
        self.path = "/api/boards/%s/relays/0" % urllib.parse.quote(board)

    def toggle(self):
        start = time.perf_counter()
        self.connection.request("POST", self.path, body=b'{"action":"toggle"}',
                                headers=dict(self.headers, **{"Content-Type": "application/json"}))
        response = self.connection.getresponse()
        response.read()
        if response.status != 200:
            raise SystemExit("relay command: HTTP %d" % response.status)
        return (time.perf_counter() - start) * 1000

    def page_bytes(self):
        total = 0
        for asset in ("/", "/app.css", "/app.js"):
            self.connection.request("GET", asset, headers=self.headers)
            total += len(self.connection.getresponse().read())
        return total


class MqttCommands:
    def __init__(self, port, board):
        self.client = MqttClient(port)
        # Relay 1: HTTP switches relay 0 meanwhile, and its states are no answer here.
        self.state = "tolvane/%s/relay/1" % board
        self.client.subscribe(self.state)
        self.last = self.client.message()[1]  # the retained state

    def toggle(self):
        start = time.perf_counter()
        self.client.publish(self.state + "/set", "TOGGLE")
        while True:
            topic, payload = self.client.message()
            if topic == self.state and payload != self.last:
                break
        self.last = payload
        return (time.perf_counter() - start) * 1000


def command_figures(setup, host, port, headers, board, commands):
    # In turn, one over each, so that both meet the same load.
    http_commands = HttpCommands(host, port, headers, board)
    mqtt_commands = MqttCommands(setup.mqtt_port, board) if setup else None
    over_http, over_mqtt = [], []
    for _ in range(commands):
        over_http.append(http_commands.toggle())
        if mqtt_commands:
            over_mqtt.append(mqtt_commands.toggle())
    for label, times in (("over HTTP", over_http), ("through MQTT", over_mqtt)):
        if times:
            p50, p95, _ = percentiles(times)
            print("relay command to the relay switched, %s: p50 %.2f ms, p95 %.2f ms (%d, in turn)" %
                  (label, p50, p95, len(times)))
    print("page: %d bytes (index.html, app.css, app.js)" % http_commands.page_bytes())


def event_figures(setup, host, port, headers, count):
    s = socket.create_connection((host, port), timeout=10)
    s.sendall(("GET /api/events HTTP/1.1\r\n" + "".join("%s: %s\r\n" % kv for kv in headers.items()) +
               "\r\n").encode())
    buffer = b""

    def wait_for(needle):
        nonlocal buffer
        while needle not in buffer:
            buffer += s.recv(65536)
        buffer = buffer[buffer.index(needle) + len(needle):]

    wait_for(b"event: boards")
    times = []
    for i in range(count):
        mask, shown = ("0100", b'"inputs":[false,false,true,false]') if i % 2 == 0 else \
            ("0000", b'"inputs":[false,false,false,false]')
        # Changes at times that do not follow the poll's beat.
        time.sleep(0.1 + (i * 0.137) % 0.5)
        start = time.perf_counter()
        assert setup.board_command("inputs " + mask) == "ok"
        wait_for(shown)
        times.append((time.perf_counter() - start) * 1000)
    s.close()
    p50, p95, worst = percentiles(times)
    print("input change to its event (EventSource client): p50 %.0f ms, p95 %.0f ms, max %.0f ms "
          "(%d changes; poll interval %d ms)" % (p50, p95, worst, count, POLL_MS))


def rest_figures(pid, host, port, headers, count):
    def at_rest(label):
        cpu, rss = cpu_seconds(pid), rss_kib(pid)
        time.sleep(10)
        print("%s: CPU %.2f %% over 10 s, RSS %d KiB" %
              (label, (cpu_seconds(pid) - cpu) * 10, max(rss, rss_kib(pid))))

    at_rest("daemon at rest, no event stream")
    streams = []
    request = "GET /api/events HTTP/1.1\r\n" + "".join("%s: %s\r\n" % kv for kv in headers.items()) + "\r\n"
    for _ in range(count):
        s = socket.create_connection((host, port), timeout=10)
        s.sendall(request.encode())
        streams.append(s)
    for s in streams:
        came = b""
        while b"event: boards" not in came:
            more = s.recv(65536)
            if not more:
                raise SystemExit("an event stream did not start")
            came += more
    at_rest("daemon at rest, %d event streams" % len(streams))
    for s in streams:
        s.close()


def browser_figures(url, loads=5):
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support.ui import WebDriverWait
    except ImportError:
        print("page load in headless Chromium: skipped (python3-selenium missing)")
        return
    if not (os.path.exists("/usr/bin/chromium") and os.path.exists("/usr/bin/chromedriver")):
        print("page load in headless Chromium: skipped (chromium or chromium-driver missing)")
        return
    scratch = tempfile.mkdtemp(prefix="tolvane-web-bench-chromium-")
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--user-data-dir=" + scratch, "--window-size=1280,800"):
        options.add_argument(argument)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    loaded, shown, transferred = [], [], 0
    try:
        for _ in range(loads):
            # A fresh load each time: nothing from the cache.
            driver.execute_cdp_cmd("Network.setCacheDisabled", {"cacheDisabled": True})
            start = time.perf_counter()
            driver.get(url)
            WebDriverWait(driver, 20, poll_frequency=0.005).until(
                lambda d: d.find_elements(By.CSS_SELECTOR, ".board"))
            shown.append((time.perf_counter() - start) * 1000)
            timing = driver.execute_script(
                "const n = performance.getEntriesByType('navigation')[0];"
                "const r = performance.getEntriesByType('resource').filter(e => !e.name.includes('/api/'));"
                "return [n.loadEventEnd, n.transferSize + r.reduce((s, e) => s + e.transferSize, 0)];")
            loaded.append(timing[0])
            transferred = timing[1]
    finally:
        driver.quit()
        shutil.rmtree(scratch, ignore_errors=True)
    print("page load in headless Chromium: load event after %.0f ms, boards shown after %.0f ms "
          "(medians of %d loads without cache; %d bytes over the wire with headers)" %
          (statistics.median(loaded), statistics.median(shown), loads, transferred))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("url", nargs="?")
    parser.add_argument("board", nargs="?")
    parser.add_argument("pid", type=int, nargs="?")
    parser.add_argument("--build")
    parser.add_argument("--password", default="")
    parser.add_argument("--commands", type=int, default=200)
    parser.add_argument("--streams", type=int, default=100)
    parser.add_argument("--inputs", type=int, default=20)
    args = parser.parse_args()
    setup = None
    if args.build:
        setup = Setup(args.build)
        args.url, args.board, args.pid = setup.url, "pumps", setup.daemon.pid
    elif not (args.url and args.board and args.pid):
        parser.error("give --build BUILD_DIR, or URL BOARD PID")
    try:
        url = urllib.parse.urlsplit(args.url)
        host, port = url.hostname, url.port or 80
        headers = {"Host": "%s:%d" % (host, port)}
        if args.password:
            headers["Authorization"] = "Basic " + base64.b64encode((":" + args.password).encode()).decode()
        print("web front door figures, %d cores, load %s" %
              (os.cpu_count(), " ".join(open("/proc/loadavg").read().split()[:3])))
        command_figures(setup, host, port, headers, args.board, args.commands)
        if setup:
            event_figures(setup, host, port, headers, args.inputs)
        rest_figures(args.pid, host, port, headers, args.streams)
        browser_figures(args.url)
    finally:
        if setup:
            setup.close()


if __name__ == "__main__":
    main()
