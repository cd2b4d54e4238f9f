#!/usr/bin/python3
"""simrun serve under load, as docs/explorer.md reports it.

Starts build/simrun serve on a free loopback port for each measure and
prints one line per figure:
  - eight clients asking at once at the defaults: how many answers are 429,
    and the median and slowest answer;
  - /api/info while 300 connections trickle their headers and one its body;
  - resident memory while 20 slow readers take near-largest answers
    (--max-memory 256), and once they are dropped;
  - how long SIGINT takes to stop the server during a run of minutes.

    bench/serve.py [build/simrun]
"""
import http.client
import os
import re
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time

SIMRUN = sys.argv[1] if len(sys.argv) > 1 else "build/simrun"


class Server:
    def __init__(self, *args):
        self.proc = subprocess.Popen([SIMRUN, "serve", "--port", "0", *args], stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        self.port = int(re.search(r"127\.0\.0\.1:(\d+)/", line).group(1))

    def rss_mib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
        return 0.0

    def post(self, body, conn=None):
        c = conn or http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        c.request("POST", "/api/run", body, {"Content-Type": "application/json"})
        r = c.getresponse()
        r.read()
        return r.status

    def info_seconds(self):
        t = time.perf_counter()
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        c.request("GET", "/api/info")
        c.getresponse().read()
        return time.perf_counter() - t

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(60)


def eight_clients():
    s = Server()
    times, statuses = [], []
    lock = threading.Lock()

    def client():
        c = http.client.HTTPConnection("127.0.0.1", s.port, timeout=60)
        for _ in range(50):
            t = time.perf_counter()
            status = s.post("{}", c)
            with lock:
                times.append(time.perf_counter() - t)
                statuses.append(status)

    threads = [threading.Thread(target=client) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    s.stop()
    refused = sum(1 for x in statuses if x == 429)
    print(f"8 clients x 50 default runs: {refused} of {len(statuses)} answered 429; "
          f"median {statistics.median(times) * 1e3:.1f} ms, slowest {max(times) * 1e3:.1f} ms")


def slow_clients():
    s = Server()
    conns = []
    for _ in range(300):  # more than the server's 256 connections
        c = socket.create_connection(("127.0.0.1", s.port))
        c.sendall(b"GET /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\n")
        conns.append(c)
    c = socket.create_connection(("127.0.0.1", s.port))
    c.sendall(f"POST /api/run HTTP/1.1\r\nHost: 127.0.0.1:{s.port}\r\nContent-Type: application/json\r\n"
              "Content-Length: 1000000\r\n\r\n".encode())
    conns.append(c)
    worst = 0.0
    for _ in range(12):
        for c in conns:
            try:
                c.sendall(b"X-Slow: 1\r\n")
            except OSError:
                pass
        worst = max(worst, s.info_seconds())
        time.sleep(0.5)
    s.stop()
    print(f"/api/info beside 301 trickling connections: slowest of 12 answers {worst * 1e3:.1f} ms")


def slow_readers():
    s = Server("--max-memory", "256")
    before = s.rss_mib()
    body = '{"scenario": {"run": {"stop": 99999}}, "columns": [49]}'
    request = (f"POST /api/run HTTP/1.1\r\nHost: 127.0.0.1:{s.port}\r\nContent-Type: application/json\r\n"
               f"Content-Length: {len(body)}\r\n\r\n{body}").encode()
    readers = []
    for _ in range(20):
        c = socket.create_connection(("127.0.0.1", s.port))
        c.setblocking(False)
        c.sendall(request)
        readers.append(c)
    most = before
    for _ in range(28):
        for c in readers:
            try:
                c.recv(25)
            except OSError:
                pass
        most = max(most, s.rss_mib())
        time.sleep(0.5)
    dropped = s.rss_mib()
    for c in readers:
        c.close()
    s.stop()
    print(f"20 slow readers of 3.6-million-value answers, --max-memory 256: resident {before:.0f} MiB before, "
          f"at most {most:.0f} MiB, {dropped:.0f} MiB once they were dropped")


def sigint_during_run():
    s = Server("--max-steps", "400000000")
    def long_run():
        try:
            s.post('{"scenario": {"run": {"stop": 1e8, "every": 1000}}, "columns": [49]}')
        except (http.client.HTTPException, OSError):
            pass  # the stop closed its connection

    t = threading.Thread(target=long_run)
    t.daemon = True
    t.start()
    time.sleep(1.0)
    t0 = time.perf_counter()
    s.proc.send_signal(signal.SIGINT)
    status = s.proc.wait(120)
    print(f"SIGINT during a run of 400 million steps: the server ended {(time.perf_counter() - t0) * 1e3:.0f} ms "
          f"later with status {status}")


if __name__ == "__main__":
    if not os.access(SIMRUN, os.X_OK):
        sys.exit(f"bench/serve.py: no {SIMRUN}; build first (cmake --build --preset default)")
    print(f"{os.cpu_count()} cores; load average {os.getloadavg()[0]:.1f}")
    eight_clients()
    slow_clients()
    slow_readers()
    sigint_during_run()
