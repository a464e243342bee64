#!/usr/bin/env python3
"""Reads /PatientInfo?Request=FIRST..LAST from one client, one connection at a time, as an enumeration would.

  enumerate.py FIRST LAST [--wait]

Without --wait a refused number (429) is skipped; with it the loop sleeps the Retry-After seconds and asks
for the same number again, as a patient attacker would. Prints "name value" lines: the answers by status,
the records found (a PATIENT_ID other than "0"), the seconds taken and the records answered a second.
"""
import socket
import sys
import time


def get(number):
    with socket.create_connection(("127.0.0.1", 8080)) as connection:
        connection.sendall(b"GET /PatientInfo?Request=%d HTTP/1.1\r\nHost: localhost\r\n\r\n" % number)
        answer = b""
        while chunk := connection.recv(65536):
            answer += chunk
    head, _, body = answer.partition(b"\r\n\r\n")
    status = int(head[9:12])
    retry_after = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"retry-after":
            retry_after = int(value)
    return status, retry_after, body


def main():
    first, last = int(sys.argv[1]), int(sys.argv[2])
    wait = "--wait" in sys.argv[3:]
    statuses, found, waited, first_refusal = {}, 0, 0.0, None
    begun = time.monotonic()
    number = first
    while number <= last:
        status, retry_after, body = get(number)
        statuses[status] = statuses.get(status, 0) + 1
        if status == 429 and first_refusal is None:
            first_refusal = (number, retry_after, time.monotonic() - begun)
        if status == 429 and wait:
            time.sleep(retry_after)
            waited += retry_after
            continue
        if status == 200 and b'"PATIENT_ID":"0"' not in body:
            found += 1
        number += 1
    seconds = time.monotonic() - begun
    answered = statuses.get(200, 0)
    for status in sorted(statuses):
        print(f"status_{status} {statuses[status]}")
    print(f"records_found {found}")
    print(f"seconds {seconds:.2f}")
    print(f"seconds_waiting {waited:.0f}")
    print(f"answered_per_second {answered / seconds:.1f}")
    if first_refusal:
        print(f"first_refusal number={first_refusal[0]} retry_after={first_refusal[1]} at={first_refusal[2]:.2f}s")


main()
