#!/usr/bin/env python3
"""Checks the scale test's records against the picture folder and prints the figures.

Usage: check.py RECORDS EVENTS BALANCER_LOG SENT_PICTURES PICTURE_ROOT HELD CLIENT_ADDRESSES BALANCER_ADDRESS
                INSTANCE_LOG...

Fails (status 1, each problem on a line of its own) when:
  - an upload answered "OK" is not on disk whole: the photograph byte for byte as sent, and its quarter-size
    and half-size copies of the right sizes, decoding without error;
  - a pair of uploads of one file at one moment did not give one "OK" and one "NG" (a pair whose other member
    a killed instance held is checked for what is on disk only);
  - a temporary or lock file is left anywhere under the picture root after the final writes and the store
    check's repair (what a killed writer left stays until a process that has not yet written into that folder
    writes there, or the store check removes it);
  - a request failed, or a list or patient record answered other than before the load, without being in
    flight at the moment an instance was killed or the primary stopped;
  - after the primary stopped, lists and patient records were not answered;
  - the instances read from the primary rather than the standby, or the balancer did not take a killed
    instance out and put it back after its restart;
  - an instance's journal names a client that is not one of the load's own addresses (CLIENT_ADDRESSES, comma
    separated), or names the balancer: the instances take the client from the balancer's PROXY header;
  - while one client held many slow uploads open (HELD, hold.py's result), another was not served, or the
    first was not refused its connections over its share, on an instance's journal.
"""

import re

import hashlib
import json
import os
import subprocess
import sys
from collections import Counter, defaultdict

KILLS = ("kill-a", "kill-b")
FAULTS = ("kill-a", "stop-primary", "kill-b")
UPLOAD_KINDS = ("upload", "pair", "final")
READ_KINDS = ("list", "patient")


def jpeg_size(data):
    """(width, height) from the frame header of a JPEG, or None."""
    at = 2
    while at + 9 < len(data):
        if data[at] != 0xFF:
            return None
        marker = data[at + 1]
        length = int.from_bytes(data[at + 2:at + 4], "big")
        if marker in (0xC0, 0xC1, 0xC2):
            return int.from_bytes(data[at + 7:at + 9], "big"), int.from_bytes(data[at + 5:at + 7], "big")
        at += 2 + length
    return None


def decodes(path):
    """Whether libjpeg's djpeg reads the whole file without an error or a warning."""
    result = subprocess.run(["djpeg", "-scale", "1/8", "-outfile", os.devnull, path],
                            capture_output=True, timeout=60)
    return result.returncode == 0 and not result.stderr


class Run:
    def __init__(self, records_path, events_path, balancer_log, sent_folder, root):
        self.records = [json.loads(line) for line in open(records_path, encoding="utf-8")]
        self.events = {}
        self.sessions = {}
        self.left_at = {}
        for line in open(events_path):
            words = line.split()
            if words[0] == "left":
                self.left_at[words[1]] = words[2:]
            elif words[0] == "sessions":
                self.sessions = dict(word.split("=") for word in words[1:])
            else:
                self.events[words[0]] = (float(words[1]), float(words[2]))  # just before, just after
        self.served_by = {}
        for line in open(balancer_log, errors="replace"):
            words = line.split()
            if len(words) >= 4 and words[0] == "request":
                self.served_by[words[1].strip("{}")] = words[2]
        self.sent = {}
        for name in os.listdir(sent_folder):
            with open(os.path.join(sent_folder, name), "rb") as file:
                data = file.read()
            self.sent[name] = {"bytes": data, "size": jpeg_size(data)}
        self.root = root
        self.load_start = next(r["time"] for r in self.records if r["kind"] == "load" and r["state"] == "start")
        self.problems = []

    def at(self, moment):
        return f"{moment - self.load_start:5.1f} s"

    # ---- what the clients were told ----

    @staticmethod
    def answered_ok(record):
        return record["status"] == 200 and record["answer"].strip() == "OK"

    @staticmethod
    def answered_ng(record):
        return record["status"] == 200 and record["answer"].strip() == "NG"

    @staticmethod
    def read_ok(record):
        return record["status"] == 200 and record["same"]

    def in_flight_at(self, record, fault):
        before, after = self.events[fault]
        return record["start"] <= after and (record["end"] or after) >= before

    def fault_in_flight(self, record, faults=FAULTS):
        return next((fault for fault in faults if self.in_flight_at(record, fault)), None)

    # ---- what is on disk ----

    def file_problems(self, folder, file_name, picture):
        """What is wrong with the three files of `file_name` in `folder` for the sent `picture`."""
        problems = []
        sent = self.sent[picture]
        path = os.path.join(folder, file_name)
        try:
            with open(path, "rb") as file:
                if file.read() != sent["bytes"]:
                    problems.append(f"{path} is not the photograph {picture} as sent")
        except OSError as failure:
            problems.append(f"{path}: {failure.strerror}")
        width, height = sent["size"]
        for subfolder, divisor in (("SamNail", 4), ("SamNail2", 2)):
            copy = os.path.join(folder, subfolder, file_name)
            try:
                with open(copy, "rb") as file:
                    size = jpeg_size(file.read())
            except OSError as failure:
                problems.append(f"{copy}: {failure.strerror}")
                continue
            if size != (width // divisor, height // divisor):
                problems.append(f"{copy} is {size}, not the copy of {picture} ({width // divisor}x{height // divisor})")
            elif not decodes(copy):
                problems.append(f"{copy} does not decode")
        return problems

    def picture_on_disk(self, folder, file_name):
        """The sent picture the photograph on disk is, or None."""
        try:
            with open(os.path.join(folder, file_name), "rb") as file:
                data = file.read()
        except OSError:
            return None
        return next((name for name, sent in self.sent.items() if sent["bytes"] == data), None)

    def leftovers(self):
        found = []
        for path, _, files in os.walk(self.root):
            found += [os.path.join(path, name) for name in files if name.startswith(".upload-")]
        return found

    # ---- the checks ----

    def check_uploads(self):
        for record in self.records:
            if record["kind"] not in ("upload", "final"):
                continue
            if self.answered_ok(record):
                self.problems += self.file_problems(record["folder"], record["file"], record["picture"])
            elif record["kind"] == "final" or self.fault_in_flight(record, KILLS) is None or \
                    self.answered_ng(record):
                self.problems.append(f"upload {record['id']} ({record['file']}) answered {self.outcome(record)} "
                                     f"at {self.at(record['start'])}")

    def check_pairs(self):
        pairs = defaultdict(list)
        for record in self.records:
            if record["kind"] == "pair":
                pairs[record["pair"]].append(record)
        counts = Counter()
        for number, members in sorted(pairs.items()):
            ok = [m for m in members if self.answered_ok(m)]
            ng = [m for m in members if self.answered_ng(m)]
            unanswered = [m for m in members if m not in ok and m not in ng]
            folder, file_name = members[0]["folder"], members[0]["file"]
            if len(ok) == 1 and len(ng) == 1:
                counts["one OK, one NG"] += 1
                self.problems += self.file_problems(folder, file_name, ok[0]["picture"])
                continue
            if unanswered and all(self.fault_in_flight(m, KILLS) for m in unanswered):
                counts["a member in flight at a kill"] += 1
                if ok:
                    # The killed member may have been written before it died: either picture, whole.
                    on_disk = self.picture_on_disk(folder, file_name)
                    if on_disk not in [m["picture"] for m in members]:
                        self.problems.append(f"pair {number}: {file_name} is neither picture of the pair")
                    else:
                        self.problems += self.file_problems(folder, file_name, on_disk)
                continue
            counts["wrong"] += 1
            hint = " (one ran after the other: held up for longer than the other took?)" if len(ok) == 2 else ""
            self.problems.append(f"pair {number} ({file_name}) answered "
                                 + " and ".join(self.outcome(m) for m in members) + hint)
        return len(pairs), counts

    def check_reads(self):
        for record in self.records:
            if record["kind"] in READ_KINDS and not self.read_ok(record) and self.fault_in_flight(record) is None:
                self.problems.append(f"{record['path']} ({record['id']}) answered {self.outcome(record)} "
                                     f"at {self.at(record['start'])}, in flight at no fault")
        after = [r for r in self.records if r["kind"] in READ_KINDS and r["start"] > self.events["stop-primary"][1]]
        for kind in READ_KINDS:
            if not any(self.read_ok(r) for r in after if r["kind"] == kind):
                self.problems.append(f"no {kind} request answered after the primary stopped")

    def check_databases(self):
        if self.sessions.get("primary") != "0" or int(self.sessions.get("standby", "0")) == 0:
            self.problems.append(f"the instances' database sessions before the primary stopped: {self.sessions}")

    def balancer_changes(self, server):
        return [(r["time"], r["state"]) for r in self.records if r["kind"] == "balancer" and r["server"] == server]

    def check_balancer(self, server):
        kill, restart = self.events[f"kill-{server}"][0], self.events[f"restart-{server}"][0]
        changes = self.balancer_changes(server)
        down = next((t for t, state in changes if state == "DOWN" and kill <= t), None)
        up = next((t for t, state in changes if state == "UP" and restart <= t), None)
        if down is None or down > restart:
            self.problems.append(f"the balancer did not take {server} out between its kill and its restart")
        if up is None:
            self.problems.append(f"the balancer did not put {server} back after its restart")
        return down, up

    def went_well(self, record):
        return self.read_ok(record) if record["kind"] in READ_KINDS else self.answered_ok(record)

    @staticmethod
    def outcome(record):
        if record["error"]:
            return "nothing (" + record["error"].split(":")[0] + ")"
        answer = record["answer"].strip()
        if record["status"] == 200 and answer in ("OK", "NG"):
            return answer
        if record["status"] == 200:
            return "200 with another answer" if "same" in record else f"200 {answer[:40]!r}"
        return f"status {record['status']}"

    # ---- the figures ----

    def print_figures(self, pair_total, pair_counts, down_up, leftovers_before, leftovers_after):
        requests = [r for r in self.records if "status" in r]
        load = [r for r in requests if r["kind"] != "final"]
        reads = [r for r in load if r["kind"] in READ_KINDS]
        uploads = [r for r in load if r["kind"] in ("upload", "pair")]
        end = next(r["time"] for r in self.records if r["kind"] == "load" and r["state"] == "end")
        print(f"Load: {end - self.load_start:.1f} s through HAProxy, 2 instances, primary + standby.")
        print(f"  requests sent {len(load)}: reads {len(reads)} (lists "
              f"{sum(r['kind'] == 'list' for r in reads)}, patient records {sum(r['kind'] == 'patient' for r in reads)}), "
              f"uploads {len(uploads)} ({sum(r['kind'] == 'upload' for r in uploads)} distinct files, "
              f"{sum(r['kind'] == 'pair' for r in uploads)} in {pair_total} same-file pairs)")
        print(f"  reads answered as before the load {sum(self.read_ok(r) for r in reads)}, failed "
              f"{sum(not self.read_ok(r) for r in reads)}")
        print(f"  uploads answered OK {sum(self.answered_ok(r) for r in uploads)}, NG "
              f"{sum(self.answered_ng(r) for r in uploads)}, failed "
              f"{sum(not self.answered_ok(r) and not self.answered_ng(r) for r in uploads)}")

        moments = [("start", self.load_start)] + sorted(((name, at[0]) for name, at in self.events.items()),
                                                         key=lambda item: item[1])
        print("\nBy phase (a request counts in the phase it started in):")
        print(f"  {'phase':<22}{'from':>8}{'reads sent':>12}{'failed':>8}{'uploads sent':>14}{'OK':>6}{'NG':>5}"
              f"{'failed':>8}{'slowest':>9}")
        for index, (name, moment) in enumerate(moments):
            until = moments[index + 1][1] if index + 1 < len(moments) else float("inf")
            phase = [r for r in load if moment <= r["start"] < until]
            phase_reads = [r for r in phase if r["kind"] in READ_KINDS]
            phase_uploads = [r for r in phase if r["kind"] in ("upload", "pair")]
            slowest = max(((r["end"] or r["start"]) - r["start"] for r in phase), default=0)
            label = {"start": "before the faults", "kill-a": "after SIGKILL of a", "restart-a": "after a restarted",
                     "stop-primary": "after primary stopped", "kill-b": "after SIGKILL of b",
                     "restart-b": "after b restarted"}[name]
            print(f"  {label:<22}{self.at(moment):>8}{len(phase_reads):>12}"
                  f"{sum(not self.read_ok(r) for r in phase_reads):>8}{len(phase_uploads):>14}"
                  f"{sum(self.answered_ok(r) for r in phase_uploads):>6}"
                  f"{sum(self.answered_ng(r) for r in phase_uploads):>5}"
                  f"{sum(not self.answered_ok(r) and not self.answered_ng(r) for r in phase_uploads):>8}"
                  f"{slowest:>8.2f}s")

        print("\nAt each fault (in flight: started before the moment, answered after it):")
        for fault in FAULTS:
            moment = self.events[fault][0]
            flying = [r for r in load if self.in_flight_at(r, fault)]
            failed = [r for r in flying if not (self.read_ok(r) if r["kind"] in READ_KINDS else
                                                 self.answered_ok(r) or self.answered_ng(r))]
            print(f"  {fault} at {self.at(moment)}: in flight {len(flying)} "
                  f"({sum(r['kind'] in READ_KINDS for r in flying)} reads, "
                  f"{sum(r['kind'] not in READ_KINDS for r in flying)} uploads), failed {len(failed)}: "
                  + (", ".join(f"{r['kind']} {self.outcome(r)}" for r in failed) or "none"))
            if fault.startswith("kill-"):
                server = fault[-1]
                on_killed = [r for r in flying if self.served_by.get(r["id"]) == server]
                answers = Counter(self.outcome(r) for r in on_killed if r["kind"] not in READ_KINDS)
                print(f"    uploads in flight on {server} itself: {sum(answers.values())}, answered: "
                      + (", ".join(f"{n}x {a}" for a, n in sorted(answers.items())) or "-")
                      + " (each OK checked on disk)")
                folders = {r["folder"] for r in on_killed if "folder" in r}
                left = [path for path in self.left_at.get(fault, []) if os.path.dirname(path) in folders or
                        os.path.dirname(os.path.dirname(path)) in folders]
                print(f"    temporary and lock files in their folders just after the kill: {len(left)}"
                      + "".join(f"\n      {os.path.relpath(path, self.root)}" for path in left))
                down, up = down_up[server]
                restart = self.events[f"restart-{server}"][0]
                served = sorted(r["start"] for r in requests if self.served_by.get(r["id"]) == server
                                and r["start"] >= restart and self.went_well(r))
                last_failure = max((r["end"] for r in failed if r["end"]), default=moment)
                print(f"    clients saw failures until {last_failure - moment:.2f} s after the kill; HAProxy took "
                      f"{server} out after {self.seconds(down, moment)}; restarted at {self.at(restart)}, back in "
                      f"HAProxy after {self.seconds(up, restart)}, first answer from {server} after "
                      f"{self.seconds(served[0] if served else None, restart)}")
            else:
                after = [r for r in reads if r["start"] > moment]
                last_failure = max((r["end"] for r in failed if r["end"]), default=moment)
                print(f"    reads after the stop: {len(after)}, answered from the standby "
                      f"{sum(self.read_ok(r) for r in after)}; clients saw failures until "
                      f"{last_failure - moment:.2f} s after the stop")
        print(f"  database sessions of the instances just before the stop: primary {self.sessions.get('primary')}, "
              f"standby {self.sessions.get('standby')}")

        print(f"\nSame-file pairs: {pair_total}: " + ", ".join(f"{n} {what}" for what, n in sorted(pair_counts.items())))
        finals = [r for r in requests if r["kind"] == "final"]
        print(f"Temporary and lock files when the load ended (what a killed writer left): {len(leftovers_before)}; "
              f"final uploads into {len(finals)} day folders, OK "
              f"{sum(self.answered_ok(r) for r in finals)}; left after them and the store check: {len(leftovers_after)}")

    @staticmethod
    def seconds(moment, since):
        return "never" if moment is None else f"{moment - since:.2f} s"


def check_clients(held_path, addresses, balancer, instance_logs, problems):
    """The clients the instances' journals name, and the held connections' outcome."""
    clients = Counter()
    audit = Counter()
    refused_over_share = 0
    for log in instance_logs:
        for line in open(log, encoding="utf-8", errors="replace"):
            found = re.search(r"client=(\S+)", line)
            if not found:
                continue
            client = found.group(1)
            clients[client] += 1
            if "写真の受信" in line:
                audit[client] += 1
            if "cause=connections-per-client" in line:
                refused_over_share += 1
    for client, count in sorted(clients.items()):
        if client not in addresses:
            problems.append(f"the instances' journals name {client} ({count} lines)"
                            + (", the balancer's address" if client == balancer else ", not one of the load's clients"))
    if sum(audit.values()) == 0:
        problems.append("the instances' journals have no upload audit line")
    with open(held_path, encoding="utf-8") as file:
        held = json.load(file)
    if held["other_ok"] != held["other_reads"]:
        problems.append(f"while {held['holder']} held its slow uploads, {held['other']} was answered "
                        f"{held['other_statuses']}")
    if held["closed"] == 0 or refused_over_share == 0:
        problems.append(f"{held['holder']} was not refused connections over its share ({held['closed']} closed, "
                        f"{refused_over_share} journal lines)")
    print("\nClients named by the instances' journals (each instance takes them from HAProxy's PROXY header):")
    print("  " + ", ".join(f"{client} {count} lines ({audit[client]} upload audit lines)"
                           for client, count in sorted(clients.items())))
    print(f"One client holding {held['held'] + held['closed']} slow uploads through HAProxy: {held['held']} held by "
          f"the instances, {held['closed']} closed at once ('connections-per-client' journal lines: "
          f"{refused_over_share}); meanwhile {held['other']} was answered {held['other_ok']} of "
          f"{held['other_reads']} reads in {held['other_seconds']} s")


def main():
    if len(sys.argv) < 10:
        sys.exit(__doc__)
    run = Run(*sys.argv[1:6])
    run.check_uploads()
    pair_total, pair_counts = run.check_pairs()
    run.check_reads()
    run.check_databases()
    down_up = {server: run.check_balancer(server) for server in ("a", "b")}
    leftovers_before = next((r["files"] for r in run.records if r["kind"] == "leftovers"), [])
    leftovers_after = run.leftovers()
    run.problems += [f"left after the final writes and the store check: {path}" for path in leftovers_after]
    run.print_figures(pair_total, pair_counts, down_up, leftovers_before, leftovers_after)
    check_clients(sys.argv[6], set(sys.argv[7].split(",")), sys.argv[8], sys.argv[9:], run.problems)
    if run.problems:
        print(f"\nFAILED: {len(run.problems)} problems", file=sys.stderr)
        for problem in run.problems:
            print("  " + problem, file=sys.stderr)
        sys.exit(1)
    print("\nAll checks passed.")


if __name__ == "__main__":
    main()
