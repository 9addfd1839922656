#!/usr/bin/env python3
"""Floods an HTTPS server with requests that it refuses, for scripts/bench's audit trail row.

    audit_flood.py PORT TOKEN COUNT PATH_BYTES CONNECTIONS

Sends COUNT GET requests in all, each for a path of PATH_BYTES bytes below /plant/ and with the
bearer TOKEN, over CONNECTIONS kept TLS connections in parallel processes (a connection the
server closes is opened anew), each request sent once its answer to the one before has come.
Prints "answered STATUS N" for each status seen, then "seconds S".
"""
import collections
import multiprocessing
import socket
import ssl
import sys
import time


def connect(port):
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    raw = socket.create_connection(("127.0.0.1", port), timeout=30)
    return context.wrap_socket(raw, server_hostname="localhost")


def read_answer(tls, buffered):
    """Reads one answer: its status and whether the server closes the connection after it."""
    while b"\r\n\r\n" not in buffered:
        data = tls.recv(65536)
        if not data:
            raise ConnectionError("closed before an answer")
        buffered += data
    head, _, rest = buffered.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = lines[0].split(" ")[1]
    length = 0
    close = False
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.lower() == "content-length":
            length = int(value)
        elif name.lower() == "connection" and "close" in value.lower():
            close = True
    while len(rest) < length:
        data = tls.recv(65536)
        if not data:
            raise ConnectionError("closed in an answer")
        rest += data
    return status, close, rest[length:]


def flood(arguments):
    port, token, count, path_bytes = arguments
    request = ("GET /plant/" + "x" * path_bytes + " HTTP/1.1\r\nHost: localhost\r\n"
               "Authorization: Bearer " + token + "\r\n\r\n").encode()
    statuses = collections.Counter()
    tls = None
    buffered = b""
    sent = 0
    while sent < count:
        if tls is None:
            tls = connect(port)
            buffered = b""
        try:
            tls.sendall(request)
            status, close, buffered = read_answer(tls, buffered)
        except (ConnectionError, OSError):
            tls.close()
            tls = None
            statuses["lost"] += 1
            sent += 1
            continue
        statuses[status] += 1
        sent += 1
        if close:
            tls.close()
            tls = None
    if tls is not None:
        tls.close()
    return statuses


def main():
    port, token, count, path_bytes, connections = (int(sys.argv[1]), sys.argv[2],
                                                   int(sys.argv[3]), int(sys.argv[4]),
                                                   int(sys.argv[5]))
    shares = [count // connections + (1 if i < count % connections else 0)
              for i in range(connections)]
    start = time.monotonic()
    with multiprocessing.Pool(connections) as pool:
        results = pool.map(flood, [(port, token, share, path_bytes) for share in shares])
    seconds = time.monotonic() - start
    total = collections.Counter()
    for result in results:
        total.update(result)
    for status, number in sorted(total.items()):
        print("answered", status, number)
    print("seconds %.1f" % seconds)


if __name__ == "__main__":
    main()
