#!/usr/bin/env python3
"""The key fetch's rows of scripts/bench's attack table: what a hostile or hanging identity
provider costs the host, with a good client's GET to another Server of the same host timed beside.

    key_fetch.py BIN WORK TOKEN [TRIES]

BIN holds korvane-host; WORK holds scripts/bench's cert.pem, key.pem, server.pem and
token-public.pem, and gets this script's files; TOKEN is the good client's token for the first
Server. Each row runs a fresh host process with two Servers: "web", whose keys are a file (the
good client's GETs), and "keys", whose key set is fetched:
  keyset-100mb   from a provider on loopback that answers a 100 MB set with its Content-Length,
                 sending it as fast as the host takes it; against the same host whose provider
                 port is closed, for the memory (the highest resident memory seen while the
                 fetches run, and their retries)
  resolver-hang  from a name that the system's resolver never answers (hanging_resolver.c, put
                 in front of it with LD_PRELOAD): the host's threads as the fetches time out and
                 retry, the lookups started, and how long the host takes to stop on SIGTERM
"""
import json
import os
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time

BIN, WORK, TOKEN = sys.argv[1], sys.argv[2], sys.argv[3]
TRIES = int(sys.argv[4]) if len(sys.argv) > 4 else 5
HERE = os.path.dirname(os.path.abspath(__file__))
SET_BYTES = 100_000_000


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class LargeSetProvider:
    """Answers every request with a 100 MB key set, announced by its Content-Length."""

    def __init__(self):
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(os.path.join(WORK, "cert.pem"), os.path.join(WORK, "key.pem"))
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.requests = 0
        self.sent = 0
        self.lock = threading.Lock()
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            connection, _ = self.listener.accept()
            threading.Thread(target=self.serve, args=(connection,), daemon=True).start()

    def serve(self, connection):
        try:
            with self.context.wrap_socket(connection, server_side=True) as tls:
                head = b""
                while b"\r\n\r\n" not in head:
                    piece = tls.recv(4096)
                    if not piece:
                        return
                    head += piece
                with self.lock:
                    self.requests += 1
                tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                            b"Content-Length: %d\r\nConnection: close\r\n\r\n[" % SET_BYTES)
                piece = b" " * 65536
                left = SET_BYTES - 1
                while left > 0:
                    n = tls.send(piece[:min(left, len(piece))])
                    left -= n
                    with self.lock:
                        self.sent += n
        except (OSError, ssl.SSLError):
            pass


def model(keys_uri):
    auth = {"issuer": "korvane-bench", "audience": "korvane-bench-web"}
    web_port, keys_port = free_port(), free_port()
    server = {"provider": "WebService", "class": "Server",
              "serverCertificate": os.path.join(WORK, "server.pem"),
              "endpoints": {"/plant/value": "bench.value"}}
    document = {
        "elements": {"bench.value": {"type": "double", "value": 71.5}},
        "microservices": {
            "web": dict(server, portNumber=web_port, authentication={"@JWT": dict(
                auth, verification={"@RS256": {
                    "keyFile": os.path.join(WORK, "token-public.pem")}})}),
            "keys": dict(server, portNumber=keys_port, authentication={"@JWT": dict(
                auth, verification={"@JWKS": {
                    "jwksUri": keys_uri,
                    "trustedCertificates": os.path.join(WORK, "cert.pem")}})}),
        },
    }
    path = os.path.join(WORK, "key-fetch-model.json")
    with open(path, "w") as f:
        json.dump(document, f)
    return path, "https://127.0.0.1:%d/plant/value" % web_port


def good_get(url):
    out = subprocess.run(["curl", "-sk", "-o", "/dev/null", "-w", "%{http_code} %{time_total}",
                          "--max-time", "40", "-H", "Authorization: Bearer " + TOKEN, url],
                         capture_output=True, text=True).stdout.split()
    return (out[0], float(out[1]) * 1000) if len(out) == 2 else ("000", 40000.0)


def status_of(pid, field):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class Host:
    """korvane-host on the model, its resident memory sampled every 20 ms."""

    def __init__(self, model_path, url, env=None):
        self.log = open(os.path.join(WORK, "key-fetch-host.log"), "w")
        self.process = subprocess.Popen([os.path.join(BIN, "korvane-host"), model_path],
                                        stdout=self.log, stderr=subprocess.STDOUT,
                                        env=dict(os.environ, **(env or {})))
        self.peak = 0
        self.sampling = True
        for _ in range(200):
            if good_get(url)[0] == "200":
                break
            time.sleep(0.05)
        threading.Thread(target=self.sample, daemon=True).start()

    def sample(self):
        while self.sampling:
            self.peak = max(self.peak, status_of(self.process.pid, "VmRSS"))
            time.sleep(0.02)

    def stop(self):
        """Seconds from SIGTERM to the process' end, or None when it did not end in 30 s."""
        self.sampling = False
        start = time.monotonic()
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(30)
            took = time.monotonic() - start
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            took = None
        self.log.close()
        with open(os.path.join(WORK, "key-fetch-host.log")) as f:
            self.lines = f.read()
        return took


def timed_gets(url, seconds):
    """The good client's GETs spread over the run: (median, worst, failures)."""
    times, failures = [], 0
    for _ in range(TRIES):
        code, ms = good_get(url)
        failures += code != "200"
        times.append(ms)
        time.sleep(seconds / TRIES)
    times.sort()
    return times[len(times) // 2], times[-1], failures


def gets_cell(gets):
    med, worst, failures = gets
    return "%8.1f / %8.1f%s" % (med, worst, " (%d failed)" % failures if failures else "")


def keyset_row():
    window = 8
    closed = free_port()
    model_path, url = model("https://127.0.0.1:%d/keys" % closed)
    host = Host(model_path, url)
    time.sleep(window)
    host.stop()
    baseline = host.peak

    provider = LargeSetProvider()
    model_path, url = model("https://127.0.0.1:%d/keys" % provider.port)
    host = Host(model_path, url)
    gets = timed_gets(url, window)
    host.stop()
    refused = host.lines.count("not fetched (size)")
    print("%-14s | %s | peak RSS %7d KiB, %+6d KiB against a closed provider port; %d fetches, "
          "refused: %s; the provider sent %.1f MB" % (
              "keyset-100mb", gets_cell(gets), host.peak, host.peak - baseline,
              provider.requests, "size" if refused else "NOT REFUSED", provider.sent / 1e6))


def resolver_row():
    window = 20
    shim = os.path.join(WORK, "hanging_resolver.so")
    subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", shim,
                    os.path.join(HERE, "hanging_resolver.c"), "-ldl"], check=True)
    lookups = os.path.join(WORK, "lookups")
    if os.path.exists(lookups):
        os.remove(lookups)
    model_path, url = model("https://keys.hang.invalid/keys")
    host = Host(model_path, url, {"LD_PRELOAD": shim, "HANGING_RESOLVER_LOG": lookups})
    time.sleep(2)
    threads_first = status_of(host.process.pid, "Threads")
    gets = timed_gets(url, window - 2)
    threads_last = status_of(host.process.pid, "Threads")
    took = host.stop()
    started = open(lookups).read().count("lookup") if os.path.exists(lookups) else 0
    timeouts = host.lines.count("not fetched (timeout)")
    print("%-14s | %s | threads %d at 2 s, %d at %d s; lookups started: %d; timed out: %s; "
          "stop on SIGTERM: %s" % (
              "resolver-hang", gets_cell(gets), threads_first, threads_last, window, started,
              "yes" if timeouts else "no",
              "%.2f s" % took if took is not None else "none within 30 s (killed)"))


print("%-14s | %-21s | %s" % ("kind", "GET: med / worst (ms)", "the host"))
for row in (sys.argv[5].split() if len(sys.argv) > 5 else ["keyset-100mb", "resolver-hang"]):
    {"keyset-100mb": keyset_row, "resolver-hang": resolver_row}[row]()
