#!/usr/bin/python3
"""Figures of the web front door, printed (no pass or fail).

    web_bench.py URL BOARD PID [--password P] [--commands N] [--streams N]

URL is the page's address (http://127.0.0.1:8080/), BOARD a board that answers,
PID the serving process (for its CPU time and RSS). Prints:
  - relay commands over HTTP (POST .../relays/1 toggle, answered once the board has
    answered): p50 and p95 of N in a row;
  - the page's bytes (index.html, app.css, app.js);
  - the process's RSS and CPU over 10 s at rest with no event streams, then with
    --streams event streams connected.
Run it against the daemon with simulated boards, or against the web test server
(tests/support_web/web_test_server.cpp) for the front door alone.
"""
import argparse
import base64
import http.client
import os
import socket
import statistics
import time
import urllib.parse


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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("url")
    parser.add_argument("board")
    parser.add_argument("pid", type=int)
    parser.add_argument("--password", default="")
    parser.add_argument("--commands", type=int, default=200)
    parser.add_argument("--streams", type=int, default=100)
    args = parser.parse_args()
    url = urllib.parse.urlsplit(args.url)
    host, port = url.hostname, url.port or 80
    headers = {"Host": "%s:%d" % (host, port)}
    if args.password:
        headers["Authorization"] = "Basic " + base64.b64encode((":" + args.password).encode()).decode()

    connection = http.client.HTTPConnection(host, port, timeout=10)
    times = []
    path = "/api/boards/%s/relays/1" % urllib.parse.quote(args.board)
    for _ in range(args.commands):
        start = time.perf_counter()
        connection.request("POST", path, body=b'{"action":"toggle"}',
                           headers=dict(headers, **{"Content-Type": "application/json"}))
        response = connection.getresponse()
        response.read()
        times.append((time.perf_counter() - start) * 1000)
        if response.status != 200:
            raise SystemExit("relay command: HTTP %d" % response.status)
    times.sort()
    print("relay command over HTTP: p50 %.2f ms, p95 %.2f ms (%d in a row)" %
          (statistics.median(times), times[int(len(times) * 0.95) - 1], len(times)))

    total = 0
    for asset in ("/", "/app.css", "/app.js"):
        connection.request("GET", asset, headers=headers)
        response = connection.getresponse()
        total += len(response.read())
    print("page: %d bytes (index.html, app.css, app.js)" % total)
    connection.close()

    def at_rest(label):
        cpu, rss = cpu_seconds(args.pid), rss_kib(args.pid)
        time.sleep(10)
        print("%s: CPU %.2f %% over 10 s, RSS %d KiB" %
              (label, (cpu_seconds(args.pid) - cpu) * 10, max(rss, rss_kib(args.pid))))

    at_rest("no event stream")
    streams = []
    request = "GET /api/events HTTP/1.1\r\n" + "".join("%s: %s\r\n" % kv for kv in headers.items()) + "\r\n"
    for _ in range(args.streams):
        s = socket.create_connection((host, port), timeout=10)
        s.sendall(request.encode())
        streams.append(s)
    for s in streams:
        if b"event: boards" not in s.recv(65536):
            raise SystemExit("an event stream did not start")
    at_rest("%d event streams" % len(streams))
    for s in streams:
        s.close()


if __name__ == "__main__":
    main()
