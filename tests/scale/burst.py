#!/usr/bin/env python3
"""A burst of many clients at once through the balancer, more than one instance has modules for.

Usage: burst.py BALANCER_HOST:PORT CLIENTS REQUESTS_PER_CLIENT [SOURCE_ADDRESSES]

Each client sends its requests one after another, each on a connection of its own (lists and patient
records, which hold a module while they wait for the database); all clients start together, each from the
next of SOURCE_ADDRESSES (comma separated; by default the machine's own). Prints the count of each status, and
fails (status 1) when any request was answered with the 500 of an instance whose modules were all busy, got no
answer, or was answered 502: the balancer's per-server limit must hold the burst in its queue instead, and no
instance may close a client's connection unanswered (as over the client's share of connections).
"""

import socket
import sys
import threading
from collections import Counter

PATHS = ["/WardKubunList", "/BedsoreBunruiList", "/BedsoreKubunList?Request=2", "/PatientInfo?Request=1234"]
POOL_EXHAUSTED = "最大同時接続数を超えました".encode()


def ask(address, source, path):
    """(status, body) of one request, or (None, error)."""
    try:
        with socket.create_connection(address, timeout=60, source_address=source) as sock:
            sock.sendall(f"GET {path} HTTP/1.1\r\nHost: bedsore\r\nConnection: close\r\n\r\n".encode())
            received = bytearray()
            while chunk := sock.recv(65536):
                received += chunk
    except OSError as failure:
        return None, f"{type(failure).__name__}: {failure}".encode()
    head, _, body = bytes(received).partition(b"\r\n\r\n")
    try:
        return int(head.split(b"\r\n", 1)[0].split()[1]), body
    except (IndexError, ValueError):
        return None, b"no answer"


def main():
    host, port = sys.argv[1].rsplit(":", 1)
    address = (host, int(port))
    clients, per_client = int(sys.argv[2]), int(sys.argv[3])
    sources = sys.argv[4].split(",") if len(sys.argv) > 4 else [""]
    start = threading.Barrier(clients)
    lock = threading.Lock()
    statuses = Counter()
    problems = []

    def client(number):
        start.wait()
        source = (sources[number % len(sources)], 0)
        for index in range(per_client):
            status, body = ask(address, source, PATHS[(number + index) % len(PATHS)])
            with lock:
                statuses[status] += 1
                if status is None or status == 502 or (status == 500 and POOL_EXHAUSTED in body):
                    problems.append(f"{status}: {body[:200].decode(errors='replace')}")

    threads = [threading.Thread(target=client, args=(number,)) for number in range(clients)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    print(f"burst: {clients} clients x {per_client} requests: "
          + ", ".join(f"{status}: {count}" for status, count in sorted(statuses.items(), key=str)))
    for problem in problems[:10]:
        print(f"burst: {problem}")
    if problems:
        print(f"burst: {len(problems)} requests refused by a busy instance, closed unanswered or unanswered")
        sys.exit(1)


if __name__ == "__main__":
    main()
