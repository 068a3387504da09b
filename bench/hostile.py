"""Hostile clients and a stalled database, for the bench's hostile phase: each attack runs
while a probe asks GET /healthz on a new connection every 100 ms, and reports the probe's
latencies and the target's peak memory over its memory before the attack.

Connects only to 127.0.0.1. Every attack is bounded in connections and in time.
"""

import socket
import statistics
import threading
import time

from procfs import kib, proc_status


class Probe:
    """GET /healthz on a new connection every 100 ms, until stopped; a probe that gets no
    complete reply within 2 s counts as failed."""

    def __init__(self, port, path="/healthz"):
        self.port = port
        self.request = (f"GET {path} HTTP/1.1\r\nHost: probe\r\nConnection: close\r\n\r\n"
                        .encode())
        self.latencies = []
        self.failed = 0
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _once(self):
        started = time.monotonic()
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=2) as s:
                s.settimeout(2)
                s.sendall(self.request)
                reply = b""
                while True:
                    data = s.recv(4096)
                    if not data:
                        break
                    reply += data
            if reply.startswith(b"HTTP/1.1 200"):
                self.latencies.append(time.monotonic() - started)
                return
        except OSError:
            pass
        self.failed += 1

    def _run(self):
        while not self.stopping.is_set():
            started = time.monotonic()
            self._once()
            self.stopping.wait(max(0.0, 0.1 - (time.monotonic() - started)))

    def stop(self):
        self.stopping.set()
        self.thread.join()
        ordered = sorted(self.latencies)
        p99 = ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))] if ordered else None
        return {"probes": len(ordered) + self.failed, "failed": self.failed,
                "p50_ms": statistics.median(ordered) * 1000 if ordered else None,
                "p99_ms": p99 * 1000 if p99 is not None else None}


def rss_kib(pids):
    return sum(kib(proc_status(pid), "VmRSS") for pid in pids)


def reset_peak(pids):
    for pid in pids:
        with open(f"/proc/{pid}/clear_refs", "w") as refs:
            refs.write("5")


def peak_kib(pids):
    return sum(kib(proc_status(pid), "VmHWM") for pid in pids)


def connect(port, receive_buffer=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if receive_buffer:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    s.settimeout(10)
    s.connect(("127.0.0.1", port))
    return s


def attack(port, pids, hold_seconds, open_attack, probe_path="/healthz"):
    """Runs `open_attack(port)`, which opens the attack's connections and returns them, holds
    them `hold_seconds` under the probe, and closes them. Peak memory is over the memory before."""
    time.sleep(0.5)
    before = rss_kib(pids)
    reset_peak(pids)
    probe = Probe(port, probe_path)
    started = time.monotonic()
    sockets = open_attack(port)
    opened = time.monotonic() - started
    time.sleep(hold_seconds)
    peak = peak_kib(pids)
    result = probe.stop()
    for s in sockets:
        try:
            s.close()
        except OSError:
            pass
    result.update({"opened_s": opened, "held": len(sockets), "rss_before_kib": before,
                   "peak_over_kib": max(0, peak - before)})
    return result


def silent(count):
    def open_attack(port):
        sockets = []
        for _ in range(count):
            try:
                sockets.append(connect(port))
            except OSError:
                break
        return sockets
    return open_attack


def trickling(count, seconds):
    """Connections that send the start of a head, then one byte every 20 s."""
    def open_attack(port):
        sockets = []
        for _ in range(count):
            try:
                s = connect(port)
                s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nX-A: ")
                sockets.append(s)
            except OSError:
                break
        stop = time.monotonic() + seconds

        def trickle():
            while time.monotonic() < stop:
                time.sleep(min(20, max(0, stop - time.monotonic())))
                for s in sockets:
                    try:
                        s.send(b"a")
                    except OSError:
                        pass
        threading.Thread(target=trickle, daemon=True).start()
        return sockets
    return open_attack


def request_and_never_read(count, raw):
    """Connections that send `raw` and never read the reply."""
    def open_attack(port):
        sockets = []
        for _ in range(count):
            try:
                s = connect(port, receive_buffer=4096)
                s.sendall(raw)
                sockets.append(s)
            except OSError:
                break
        return sockets
    return open_attack


def unfinished_heads(count, size):
    """Connections that each send `size` bytes of a head that never ends."""
    def open_attack(port):
        chunk = b"X-Filler: " + b"a" * 65000 + b"\r\n"
        sockets = []
        for _ in range(count):
            try:
                s = connect(port)
                s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")
                sent = 0
                while sent < size:
                    s.sendall(chunk)
                    sent += len(chunk)
                sockets.append(s)
            except OSError:
                # Refused (431 and closed) once the budget is spent.
                pass
        return sockets
    return open_attack


def many_fields(count, fields):
    """Connections that each send a whole head of `fields` empty fields and read nothing."""
    head = b"GET /healthz HTTP/1.1\r\nHost: x\r\n" + b"a:\r\n" * fields + b"\r\n"

    def open_attack(port):
        sockets = []
        for _ in range(count):
            try:
                s = connect(port, receive_buffer=4096)
                threading.Thread(target=s.sendall, args=(head,), daemon=True).start()
                sockets.append(s)
            except OSError:
                break
        return sockets
    return open_attack
