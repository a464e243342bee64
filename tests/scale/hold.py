#!/usr/bin/env python3
"""The scale test's crowd of slow uploads: one client holds many connections open through the balancer.

Usage: hold.py BALANCER_HOST:PORT HOLDER_ADDRESS OTHER_ADDRESS COUNT RESULT

From HOLDER_ADDRESS, COUNT connections each send the head of an upload and the first bytes of its body, and
then nothing more: the balancer passes each to an instance, which holds it while it waits for the rest. The
instances count them against the client the balancer names in its PROXY header, so that only that client's
share is taken: once it has as many as it may, the next are closed at once (the balancer answers them 502).
Meanwhile a client at OTHER_ADDRESS reads lists and a patient record, and is served as ever. Writes to RESULT
how many of the held connections stayed open and how many were closed, and how the other client fared.
"""

import json
import socket
import sys
import time

OTHER_READS = 20
# The instances take the held connections within this; then the closed ones have had their 502.
SETTLE_SECONDS = 3.0


def held_connection(address, source):
    sock = socket.create_connection(address, timeout=10, source_address=(source, 0))
    body = b"x" * 100
    sock.sendall(b"POST /PictureTransfer HTTP/1.1\r\nHost: bedsore\r\nContent-Type: application/json\r\n"
                 b"Content-Length: 1000000\r\n\r\n" + body)
    return sock


def answered(sock):
    """Whether something came back (the balancer's 502), or the connection ended; False while it is held."""
    sock.setblocking(False)
    try:
        sock.recv(1)
    except BlockingIOError:
        return False
    except OSError:
        pass
    return True


def read(address, source, path):
    with socket.create_connection(address, timeout=10, source_address=(source, 0)) as sock:
        sock.sendall(f"GET {path} HTTP/1.1\r\nHost: bedsore\r\nConnection: close\r\n\r\n".encode())
        data = b""
        while chunk := sock.recv(65536):
            data += chunk
    return int(data.split(b" ", 2)[1]) if data.startswith(b"HTTP/1.1 ") else None


def main():
    if len(sys.argv) != 6:
        sys.exit(__doc__)
    host, port = sys.argv[1].rsplit(":", 1)
    address = (host, int(port))
    holder, other, count, result_path = sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]

    held = [held_connection(address, holder) for _ in range(count)]
    time.sleep(SETTLE_SECONDS)
    statuses = []
    started = time.time()
    for number in range(OTHER_READS):
        path = "/WardKubunList" if number % 2 else "/PatientInfo?Request=1234"
        try:
            statuses.append(read(address, other, path))
        except OSError as failure:
            statuses.append(f"{type(failure).__name__}")
    other_seconds = time.time() - started
    closed = sum(answered(sock) for sock in held)
    for sock in held:
        sock.close()

    result = {"holder": holder, "other": other, "held": count - closed, "closed": closed,
              "other_reads": len(statuses), "other_ok": sum(status == 200 for status in statuses),
              "other_statuses": [str(status) for status in statuses], "other_seconds": round(other_seconds, 2)}
    with open(result_path, "w", encoding="utf-8") as file:
        json.dump(result, file)
    print(f"  {holder}: {count} slow uploads, {count - closed} held by the instances, {closed} closed at once; "
          f"{other}: {result['other_ok']} of {len(statuses)} reads answered 200 in {other_seconds:.2f} s")


if __name__ == "__main__":
    main()
