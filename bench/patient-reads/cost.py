#!/usr/bin/env python3
"""wrk on one URL, with the share of the machine's CPU that other processes took meanwhile.

  cost.py URL SECONDS PID...

PID... are the processes that belong to the measurement (the server first, then the database cluster's
processes); wrk's own time is counted as belonging too. Prints wrk's requests a second (rps), the server's CPU
time per request in microseconds (server_us, which a busy machine disturbs less than the rate), and the CPU
time of every process outside those as a percentage of the machine's whole CPU over the run (others_cpu).
"""
import os
import re
import subprocess
import sys


def busy_jiffies():
    with open("/proc/stat") as stat:
        fields = [int(x) for x in stat.readline().split()[1:]]
    idle = fields[3] + fields[4]
    return sum(fields[:8]) - idle, sum(fields[:8])


def process_jiffies(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as stat:
                fields = stat.read().rpartition(")")[2].split()
            # utime, stime, and those of waited-for children
            total += sum(int(x) for x in fields[11:15])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total


def family(pids):
    # the processes named and their descendants (the cluster's backends, wrk's threads are in wrk's own stat)
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    ppid = int(stat.read().rpartition(")")[2].split()[1])
                children.setdefault(ppid, []).append(int(entry))
            except (FileNotFoundError, ProcessLookupError):
                pass
    found, todo = set(), list(pids)
    while todo:
        pid = todo.pop()
        if pid not in found:
            found.add(pid)
            todo.extend(children.get(pid, []))
    return found


url, seconds, pids = sys.argv[1], sys.argv[2], [int(p) for p in sys.argv[3:]]
ours = family(pids)
busy0, all0 = busy_jiffies()
ours0 = process_jiffies(ours)
server0 = process_jiffies([pids[0]])
wrk = subprocess.run(["wrk", "-t2", "-c32", f"-d{seconds}s", "-H", "Connection: close", url],
                     capture_output=True, text=True, check=True)
ours = family(pids) | ours
busy1, all1 = busy_jiffies()
# wrk has ended and been waited for: its time is in this script's children's time
wrk_jiffies = sum(os.times()[2:4]) * os.sysconf("SC_CLK_TCK")
ours1 = process_jiffies(ours)
server1 = process_jiffies([pids[0]])
others = (busy1 - busy0) - (ours1 - ours0) - wrk_jiffies
rps = re.search(r"Requests/sec:\s+([0-9.]+)", wrk.stdout).group(1)
requests = int(re.search(r"(\d+) requests in", wrk.stdout).group(1))
server_us = (server1 - server0) / os.sysconf("SC_CLK_TCK") * 1e6 / requests
non2xx = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", wrk.stdout)
print(f"rps {rps} server_us {server_us:.0f} others_cpu {100 * max(others, 0) / (all1 - all0):.1f} non2xx {non2xx.group(1) if non2xx else 0}")
