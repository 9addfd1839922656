"""Python's two everyday HTTPS clients against a running Server, each keeping its connection
between requests as it does by default: COUNT times a POST that writes the number i to
/plant/setpoint and a GET that reads it back.

Usage: python3 python_clients.py PORT TOKEN COUNT

Prints one line per client, "NAME: ok=N failed=N connections=N close=N": answers as expected,
requests that failed (an exception or a wrong answer), TLS connections the client opened, and
answers that said "Connection: close". The first few failures are described on standard error.
"""

import http.client
import json
import ssl
import sys

import requests
import urllib3

port, token, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
host = "127.0.0.1"
path = "/plant/setpoint"
url = f"https://{host}:{port}{path}"
authorization = {"Authorization": "Bearer " + token}
# The Server's certificate is a throw-away one that no client would trust.
urllib3.disable_warnings(urllib3.exceptions.InsecureRequestWarning)
failures_shown = 0


def as_expected(method, i, status, body):
    if method == "POST":
        return status == 204
    return status == 200 and json.loads(body)["value"] == i


def drive(name, send, connections):
    global failures_shown
    ok = failed = closing = 0
    for i in range(count):
        for method in ("POST", "GET"):
            try:
                status, connection, body = send(method, i)
                closing += "close" in connection.lower()
                good = as_expected(method, i, status, body)
                problem = f"answer {status} {body[:200]!r}"
            except Exception as error:  # every failure counts, whatever its kind
                good = False
                problem = f"{type(error).__name__}: {error}"
            if good:
                ok += 1
                continue
            failed += 1
            if failures_shown < 5:
                failures_shown += 1
                print(f"{name}: {method} {i}: {problem}", file=sys.stderr)
    print(f"{name}: ok={ok} failed={failed} connections={connections()} close={closing}")


def requests_session():
    session = requests.Session()
    # Whatever the environment names (a CA bundle, a proxy) would override the settings here.
    session.trust_env = False
    session.verify = False
    session.headers.update(authorization)

    def send(method, i):
        if method == "POST":
            answer = session.post(url, json={"value": i})
        else:
            answer = session.get(url)
        return answer.status_code, answer.headers.get("Connection", ""), answer.content

    # urllib3 reopens a pooled connection object when an answer closed it: count the openings,
    # not the objects.
    opened = 0
    connect = urllib3.connection.HTTPSConnection.connect

    def counting_connect(self):
        nonlocal opened
        opened += 1
        connect(self)

    urllib3.connection.HTTPSConnection.connect = counting_connect
    with session:
        drive("requests.Session", send, lambda: opened)


class CountingConnection(http.client.HTTPSConnection):
    opened = 0

    def connect(self):
        CountingConnection.opened += 1
        super().connect()


def http_client():
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    connection = CountingConnection(host, port, context=context)

    def send(method, i):
        headers = dict(authorization)
        body = None
        if method == "POST":
            body = json.dumps({"value": i})
            headers["Content-Type"] = "application/json"
        try:
            connection.request(method, path, body=body, headers=headers)
            answer = connection.getresponse()
            return answer.status, answer.getheader("Connection", ""), answer.read()
        except Exception:
            # The next request opens a new connection, as a pooling client would.
            connection.close()
            raise

    drive("http.client", send, lambda: CountingConnection.opened)
    connection.close()


requests_session()
http_client()
