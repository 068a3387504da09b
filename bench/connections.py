#!/usr/bin/env python3
"""Holds many idle keep-alive connections to the service at once, then sends one request on
each, and watches the service's memory, threads and descriptors.

    connections.py PID PORT COUNT PATH

Connects only to 127.0.0.1. Prints one line of key=value pairs.
"""

import selectors
import socket
import sys
import time

from procfs import fd_count as fds, kib, proc_status as status


def threads(pid):
    return int(status(pid)["Threads"])


def wait_for(predicate, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def main():
    pid, port, count, path = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    idle = status(pid)
    threads_idle, fds_idle = int(idle["Threads"]), fds(pid)
    with open(f"/proc/{pid}/clear_refs", "w") as refs:
        refs.write("5")

    started = time.monotonic()
    sockets = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
        sockets.append(s)
    # Every connection is held by a thread of its own once the service has accepted it.
    wait_for(lambda: threads(pid) >= threads_idle + count, 60)
    open_seconds = time.monotonic() - started
    held = status(pid)

    request = f"GET {path} HTTP/1.1\r\nHost: bench\r\n\r\n".encode()
    started = time.monotonic()
    selector = selectors.DefaultSelector()
    pending = {}
    for s in sockets:
        s.setblocking(False)
        s.sendall(request)  # small enough for an empty socket buffer
        selector.register(s, selectors.EVENT_READ)
        pending[s] = bytearray()
    answered = 0
    deadline = time.monotonic() + 60
    while pending and time.monotonic() < deadline:
        for key, _ in selector.select(timeout=1):
            s = key.fileobj
            data = s.recv(65536)
            buffer = pending[s]
            buffer += data
            head_end = buffer.find(b"\r\n\r\n")
            done = not data
            if head_end >= 0:
                length = 0
                for line in bytes(buffer[:head_end]).split(b"\r\n")[1:]:
                    name, _, value = line.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value)
                if len(buffer) >= head_end + 4 + length:
                    done = True
                    if buffer.startswith(b"HTTP/1.1 200 "):
                        answered += 1
            if done:
                selector.unregister(s)
                del pending[s]
    answer_seconds = time.monotonic() - started
    answered_status = status(pid)

    for s in sockets:
        s.close()
    started = time.monotonic()
    wait_for(lambda: threads(pid) <= threads_idle and fds(pid) <= fds_idle, 30)
    settle_seconds = time.monotonic() - started
    after = status(pid)
    print(f"connections={count} answered={answered} open_seconds={open_seconds:.3f} "
          f"answer_seconds={answer_seconds:.3f} settle_seconds={settle_seconds:.3f} "
          f"rss_idle_kib={kib(idle, 'VmRSS')} rss_held_kib={kib(held, 'VmRSS')} "
          f"rss_answered_kib={kib(answered_status, 'VmRSS')} hwm_kib={kib(after, 'VmHWM')} "
          f"rss_after_kib={kib(after, 'VmRSS')} threads_idle={threads_idle} "
          f"threads_held={held['Threads']} fds_idle={fds_idle} threads_after={after['Threads']} "
          f"fds_after={fds(pid)}")


if __name__ == "__main__":
    main()
