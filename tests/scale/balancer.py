#!/usr/bin/env python3
"""The balancer's view of the instances, from its statistics socket.

Usage: balancer.py STATS_SOCKET SERVER STATE SECONDS
  waits until the balancer reports SERVER in STATE ("UP", "DOWN"); exits 1 when it does not within SECONDS.
"""

import socket
import sys
import time


def balancer_states(stats_socket):
    """{server: status} of the backend "instances" ("UP", "DOWN", "UP 1/2" while checks change it...)."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as connection:
        connection.settimeout(5)
        connection.connect(stats_socket)
        connection.sendall(b"show stat\n")
        text = b""
        while chunk := connection.recv(65536):
            text += chunk
    lines = text.decode().splitlines()
    columns = lines[0].lstrip("# ").split(",")
    states = {}
    for line in lines[1:]:
        row = dict(zip(columns, line.split(",")))
        if row.get("pxname") == "instances" and row.get("svname") not in ("BACKEND", "FRONTEND", None):
            states[row["svname"]] = row["status"]
    return states


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    stats_socket, server, state, seconds = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
    deadline = time.time() + seconds
    seen = None
    while time.time() < deadline:
        try:
            seen = balancer_states(stats_socket).get(server)
        except OSError:
            seen = None
        if seen == state:
            return
        time.sleep(0.1)
    sys.exit(f"the balancer reports {server} as {seen}, not {state}, after {seconds:g} s")


if __name__ == "__main__":
    main()
