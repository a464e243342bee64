#!/usr/bin/env python3
"""The scale test's load: a bounded mixed load sent through the balancer, every request recorded.

Usage: load.py BALANCER_HOST:PORT STATS_SOCKET PICTURE_FOLDER PICTURE_ROOT RECORDS SECONDS READER,UPLOADER,PAIRS

READER, UPLOADER and PAIRS are the addresses the readers, the uploader (and the final writes) and the pair
sender connect from, so that the instances' audit lines can be checked to name them.

Workers, until SECONDS have passed or their count is reached:
  - two readers: the lookup lists and patient records, each answer compared with the one read before the load;
  - one uploader: photographs under file names of their own, a few patients sharing each day folder;
  - one pair sender: two different photographs under one file name, their last bytes sent at the same moment.
A monitor notes every change of the balancer's view of the instances. When the workers are done, one final
upload goes into every day folder of PICTURE_ROOT; what killed writers left stays for the store check, unless
the instance taking the upload writes into that folder for the first time since it started.

Each request is one line of JSON in RECORDS: what was sent, when it started and ended (seconds since the
epoch), the status and answer, or the error that ended it. The X-Load-Id header carries the request's id, so
that the balancer's log tells which instance served it.
"""

import base64
import json
import os
import random
import selectors
import socket
import sys
import threading
import time

from balancer import balancer_states

READER_COUNT = 2
# One uploader and one pair sender: at most three uploads at once, which one instance works on side by side
# (its memory for request bodies takes three), so that with the other instance down no upload waits for
# another to end, which would run the two of a pair one after the other.
UPLOADER_COUNT = 1
READS_PER_READER = 20000
UPLOADS_PER_UPLOADER = 1000
PAIR_COUNT = 400
ANSWER_TIMEOUT = 60.0  # the balancer's own server time-out
STUDY_DATE = "2026/12/15 09:30:00"

READ_PATHS = [
    "/WardKubunList",
    "/BedsoreBunruiList",
    *(f"/BedsoreKubunList?Request={group}" for group in range(1, 6)),
    *(f"/PatientInfo?Request={patient}" for patient in (1001, 1002, 1003, 1004, 1005, 1234)),
]


def request_bytes(method, path, load_id, body=b""):
    head = f"{method} {path} HTTP/1.1\r\nHost: bedsore\r\nX-Load-Id: {load_id}\r\nConnection: close\r\n"
    if method == "POST":
        head += f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n"
    return head.encode() + b"\r\n" + body


def parse_answer(raw):
    """(status, body) of a whole answer; raises ValueError when it is not one."""
    head, separator, body = raw.partition(b"\r\n\r\n")
    if not separator:
        raise ValueError(f"answer cut short after {len(raw)} bytes")
    status_line = head.split(b"\r\n", 1)[0].split()
    return int(status_line[1]), body


class Exchange:
    """One request on a connection of its own, sent all but its last byte first when asked."""

    def __init__(self, address, payload, source):
        self.payload = payload
        self.started = time.time()
        self.ended = None
        self.status = None
        self.body = b""
        self.error = None
        self.received = bytearray()
        try:
            self.sock = socket.create_connection(address, timeout=10, source_address=(source, 0))
            self.sock.settimeout(ANSWER_TIMEOUT)
        except OSError as failure:
            self.sock = None
            self.fail(failure)

    def fail(self, failure):
        self.error = f"{type(failure).__name__}: {failure}"
        self.ended = time.time()
        if self.sock:
            self.sock.close()
            self.sock = None

    def send(self, part):
        if self.sock is None:
            return
        try:
            self.sock.sendall(part)
        except OSError as failure:
            self.fail(failure)

    def on_readable(self):
        """Reads what arrived; True once the answer is complete (or failed)."""
        try:
            chunk = self.sock.recv(65536)
        except OSError as failure:
            self.fail(failure)
            return True
        if chunk:
            self.received += chunk
            return False
        self.ended = time.time()
        self.sock.close()
        self.sock = None
        try:
            self.status, self.body = parse_answer(bytes(self.received))
        except (ValueError, IndexError) as failure:
            self.error = f"no answer: {failure}"
        return True


def await_answers(exchanges):
    """Reads the answers of exchanges whose requests have been sent, all at once."""
    selector = selectors.DefaultSelector()
    for exchange in exchanges:
        if exchange.sock is not None:
            selector.register(exchange.sock, selectors.EVENT_READ, exchange)
    deadline = time.time() + ANSWER_TIMEOUT
    while selector.get_map():
        events = selector.select(timeout=max(0.0, deadline - time.time()))
        if not events:
            for key in list(selector.get_map().values()):
                selector.unregister(key.fileobj)
                key.data.fail(TimeoutError("no answer in time"))
            break
        for key, _ in events:
            if key.data.on_readable():
                selector.unregister(key.fileobj)
    selector.close()


def exchange_once(address, payload, source):
    exchange = Exchange(address, payload, source)
    exchange.send(payload)
    await_answers([exchange])
    return exchange


class Recorder:
    def __init__(self, path):
        self.file = open(path, "w", encoding="utf-8")
        self.lock = threading.Lock()
        self.next_id = 0

    def new_id(self, prefix):
        with self.lock:
            self.next_id += 1
            return f"{prefix}{self.next_id}"

    def write(self, record):
        with self.lock:
            self.file.write(json.dumps(record, ensure_ascii=False) + "\n")

    def write_exchange(self, load_id, kind, exchange, **fields):
        self.write({
            "id": load_id, "kind": kind, "start": exchange.started, "end": exchange.ended,
            "status": exchange.status, "answer": exchange.body.decode("utf-8", "replace")[:300],
            "error": exchange.error, **fields,
        })


def load_pictures(folder):
    pictures = []
    for name in sorted(os.listdir(folder)):
        if name.endswith(".jpg"):
            with open(os.path.join(folder, name), "rb") as file:
                pictures.append({"name": name, "bytes": file.read()})
    return pictures


def upload_body(patient, file_name, picture):
    request = {
        "PATIENT_ID": str(patient), "STUDY_DATE": STUDY_DATE, "BYOUTOU_NAME": "内科病棟",
        "DECUBITUS_BUNRUI": "体幹（背面）", "DECUBITUS_KUBUN": "仙骨部", "FILE_NAME": file_name,
        "DECUBITUS_PICTURE": base64.b64encode(picture["bytes"]).decode("ascii"),
    }
    return json.dumps({"Request": request}, ensure_ascii=False).encode("utf-8")


def day_folder(root, patient):
    year, month, day = STUDY_DATE.split()[0].split("/")
    return f"{root}/ID{patient:08d}/RS{year}{month}/{day}"


class Load:
    def __init__(self, address, stats_socket, pictures, root, recorder, seconds, sources):
        self.address = address
        self.reader_source, self.uploader_source, self.pair_source = sources
        self.stats_socket = stats_socket
        self.large = [p for p in pictures if p["name"].startswith("photo-")]
        self.small = [p for p in pictures if p["name"].startswith("pair-")]
        self.root = root
        self.recorder = recorder
        self.deadline = time.time() + seconds
        self.expected = {}
        self.stop_monitor = threading.Event()

    def running(self):
        return time.time() < self.deadline

    def read_expected_answers(self):
        for path in READ_PATHS:
            exchange = exchange_once(self.address, request_bytes("GET", path, "baseline"), self.reader_source)
            if exchange.status != 200:
                sys.exit(f"before the load, {path} answered {exchange.status} {exchange.error or ''}")
            self.expected[path] = exchange.body

    def reader(self, number):
        rng = random.Random(number)
        for _ in range(READS_PER_READER):
            if not self.running():
                return
            path = rng.choice(READ_PATHS)
            load_id = self.recorder.new_id("r")
            exchange = exchange_once(self.address, request_bytes("GET", path, load_id), self.reader_source)
            kind = "patient" if path.startswith("/PatientInfo") else "list"
            self.recorder.write_exchange(load_id, kind, exchange, path=path,
                                         same=exchange.body == self.expected[path])
            time.sleep(0.004)

    def uploader(self, number):
        rng = random.Random(100 + number)
        for count in range(UPLOADS_PER_UPLOADER):
            if not self.running():
                return
            picture = rng.choice(self.large)
            patient = 2000 + rng.randrange(12)
            file_name = f"u{number}-{count:04d}.jpg"
            load_id = self.recorder.new_id("u")
            exchange = exchange_once(self.address,
                                     request_bytes("POST", "/PictureTransfer", load_id,
                                                   upload_body(patient, file_name, picture)),
                                     self.uploader_source)
            self.recorder.write_exchange(load_id, "upload", exchange, folder=day_folder(self.root, patient),
                                         file=file_name, picture=picture["name"])
            time.sleep(0.03)

    def pair_sender(self):
        rng = random.Random(7)
        for count in range(PAIR_COUNT):
            if not self.running():
                return
            first, second = rng.sample(self.small, 2)
            patient = 3000 + count % 8
            file_name = f"pair-{count:04d}.jpg"
            members = []
            for picture in (first, second):
                load_id = self.recorder.new_id("p")
                payload = request_bytes("POST", "/PictureTransfer", load_id,
                                        upload_body(patient, file_name, picture))
                members.append((load_id, picture, Exchange(self.address, payload, self.pair_source)))
            # Everything but the last byte first, then both last bytes together: the server begins both
            # uploads at the same moment.
            for _, _, exchange in members:
                exchange.send(exchange.payload[:-1])
            for _, _, exchange in members:
                exchange.send(exchange.payload[-1:])
            await_answers([exchange for _, _, exchange in members])
            for load_id, picture, exchange in members:
                self.recorder.write_exchange(load_id, "pair", exchange, pair=count,
                                             folder=day_folder(self.root, patient), file=file_name,
                                             picture=picture["name"])
            time.sleep(0.1)

    def monitor(self):
        """Notes each change of the balancer's state of each instance."""
        last = {}
        while not self.stop_monitor.is_set():
            try:
                for server, state in balancer_states(self.stats_socket).items():
                    if last.get(server) != state:
                        last[server] = state
                        self.recorder.write({"kind": "balancer", "server": server, "state": state,
                                             "time": time.time()})
            except OSError:
                pass
            self.stop_monitor.wait(0.1)

    def final_writes(self):
        """One upload into each day folder, which leaves nothing of its own there."""
        folders = sorted({os.path.dirname(path) for path, _, files in os.walk(self.root)
                          if os.path.basename(path) in ("SamNail", "SamNail2")})
        for number, folder in enumerate(folders):
            patient = int(folder.split("/ID")[-1].split("/")[0])
            picture = self.small[number % len(self.small)]
            load_id = self.recorder.new_id("f")
            exchange = exchange_once(self.address, request_bytes(
                "POST", "/PictureTransfer", load_id, upload_body(patient, "final.jpg", picture)),
                self.uploader_source)
            self.recorder.write_exchange(load_id, "final", exchange, folder=folder, file="final.jpg",
                                         picture=picture["name"])

    def run(self):
        self.read_expected_answers()
        monitor = threading.Thread(target=self.monitor)
        monitor.start()
        workers = [threading.Thread(target=self.reader, args=(n,)) for n in range(READER_COUNT)]
        workers += [threading.Thread(target=self.uploader, args=(n,)) for n in range(UPLOADER_COUNT)]
        workers.append(threading.Thread(target=self.pair_sender))
        self.recorder.write({"kind": "load", "state": "start", "time": time.time()})
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
        self.recorder.write({"kind": "load", "state": "end", "time": time.time()})
        self.stop_monitor.set()
        monitor.join()
        self.recorder.write({"kind": "leftovers", "files": [
            os.path.join(path, name) for path, _, files in os.walk(self.root)
            for name in files if name.startswith(".upload-")]})
        self.final_writes()


def main():
    if len(sys.argv) != 8:
        sys.exit(__doc__)
    host, port = sys.argv[1].rsplit(":", 1)
    recorder = Recorder(sys.argv[5])
    Load((host, int(port)), sys.argv[2], load_pictures(sys.argv[3]), sys.argv[4], recorder,
         float(sys.argv[6]), sys.argv[7].split(",")).run()


if __name__ == "__main__":
    main()
