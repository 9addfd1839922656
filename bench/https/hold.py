#!/usr/bin/env python3
"""Holds many connections open to an HTTPS server the way a cheap attacker would, for scripts/bench.

    hold.py KIND COUNT PORT [TOKEN]

KIND is one of:
  idle          TCP connections that never start TLS
  handshake     connections that send the start of a TLS ClientHello and stall
  half-head     TLS connections that send half a request head and stall
  trickle       TLS connections that announce a 1 MB body and send one byte per second
  trickle-token the same with a valid bearer token (TOKEN)
  kept          TLS connections that make one GET with the token, read its answer and stay idle,
                as a pooling client keeps its connection
  slow-reader   TLS connections that POST a batch read of 100,000 items with the token (an answer
                of several MB) and read nothing of it
  slow-uploader TLS connections that announce a 64 MiB body with the token and send it at
                20 KiB/s
  body-no-token TLS connections without a token that announce a 64 KiB body, send 40,000 bytes of
                it and then one byte per second
  chunk-ext     a chunked POST without a token whose first chunk-size line never ends: "1;" and
                then a chunk extension as fast as the server takes it
  trailer       a chunked POST without a token whose trailer field never ends: "0", "X-Pad: " and
                then its value as fast as the server takes it
  chunk-size    a chunked POST without a token whose chunk-size never ends: "0" as fast as the
                server takes it
The last three stop sending after 256 MiB.
  batch-no-rights TLS connections with TOKEN, which may read nothing, that POST a batch read
                announcing a 64 MiB body, send 32 MiB of it at once and then one byte every 1.5 s
  kept-no-rights TLS connections that make one GET with TOKEN, which every access rule refuses,
                read the refusal and stay idle

Prints "held N" once COUNT connections have been opened (N: how many of them are still open, the
server having sent nothing on them but for slow-reader), then keeps them until stdin closes, reopening none, and then
prints "sent N" (bytes sent after the opening). Connections the server closes are simply counted
as lost.
"""
import asyncio
import socket
import ssl
import sys

from live_load import answer

# A batch read of 100,000 items, the 100 endpoints of the bench's model over and over.
BATCH_BODY = ("[" + ",".join('"b%d"' % (i % 100) for i in range(100000)) + "]").encode()

CHUNKED_POST = (b"POST /plant/value HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                b"Transfer-Encoding: chunked\r\n\r\n")
# What each endless stream sends first, and then over and over.
STREAMS = {
    "chunk-ext": (CHUNKED_POST + b"1;", b"x" * 65536),
    "trailer": (CHUNKED_POST + b"0\r\nX-Pad: ", b"x" * 65536),
    "chunk-size": (CHUNKED_POST, b"0" * 65536),
}
STREAM_LIMIT = 256 << 20

# A TLS record header announcing a ClientHello of 512 bytes, then only a few of them.
PARTIAL_HELLO = b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + b"\x00" * 16


async def open_one(kind, port, token, tls):
    if kind in ("idle", "handshake"):
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        if kind == "handshake":
            writer.write(PARTIAL_HELLO)
            await writer.drain()
        return reader, writer
    reader, writer = await asyncio.open_connection("127.0.0.1", port, ssl=tls,
                                                   server_hostname="localhost")
    auth = b"Authorization: Bearer " + token.encode() + b"\r\n"
    if kind == "batch-no-rights":
        writer.write(b"POST /plant/batch/.batch-read HTTP/1.1\r\nHost: localhost\r\n" + auth +
                     b"Content-Type: application/json\r\nContent-Length: 67108864\r\n\r\n[" +
                     b" " * (32 << 20))
        await writer.drain()
        return reader, writer
    if kind in ("kept", "kept-no-rights"):
        writer.write(b"GET /plant/value HTTP/1.1\r\nHost: localhost\r\n" + auth + b"\r\n")
        await writer.drain()
        await answer(reader)
        return reader, writer
    if kind == "slow-reader":
        writer.write(b"POST /plant/batch/.batch-read HTTP/1.1\r\nHost: localhost\r\n" + auth +
                     b"Content-Type: application/json\r\nContent-Length: " +
                     str(len(BATCH_BODY)).encode() + b"\r\n\r\n" + BATCH_BODY)
        await writer.drain()
        return reader, writer
    if kind == "slow-uploader":
        writer.write(b"POST /plant/value HTTP/1.1\r\nHost: localhost\r\n" + auth +
                     b"Content-Type: application/json\r\nContent-Length: 67108864\r\n\r\n")
        await writer.drain()
        return reader, writer
    if kind in STREAMS:
        writer.write(STREAMS[kind][0])
        await writer.drain()
        return reader, writer
    if kind == "body-no-token":
        writer.write(b"POST /plant/value HTTP/1.1\r\nHost: localhost\r\n"
                     b"Content-Type: application/json\r\nContent-Length: 65536\r\n\r\n" +
                     b" " * 40000)
        await writer.drain()
        return reader, writer
    if kind == "half-head":
        writer.write(b"GET /plant/value HTTP/1.1\r\nHost: localhost\r\nAccept: */*\r\n")
    else:
        auth = b"Authorization: Bearer " + token.encode() + b"\r\n" if kind == "trickle-token" else b""
        writer.write(b"POST /plant/value HTTP/1.1\r\nHost: localhost\r\n" + auth +
                     b"Content-Type: application/json\r\nContent-Length: 1000000\r\n\r\n{")
    await writer.drain()
    return reader, writer


async def trickle(writer, sent, piece=b" ", pause=1, limit=None):
    try:
        while limit is None or sent[0] < limit:
            await asyncio.sleep(pause)
            writer.write(piece)
            await writer.drain()
            sent[0] += len(piece)
    except (ConnectionError, OSError, asyncio.CancelledError):
        pass


async def main():
    kind, count, port = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    token = sys.argv[4] if len(sys.argv) > 4 else ""
    tls = ssl.create_default_context()
    tls.check_hostname = False
    tls.verify_mode = ssl.CERT_NONE
    held = []
    # A few at a time, so that the server's accept queue is not what limits the count.
    for start in range(0, count, 50):
        batch = [open_one(kind, port, token, tls) for _ in range(start, min(count, start + 50))]
        for result in await asyncio.gather(*batch, return_exceptions=True):
            if not isinstance(result, BaseException):
                held.append(result)
    sent = [0]
    if kind in STREAMS:
        pace = dict(piece=STREAMS[kind][1], pause=0, limit=STREAM_LIMIT)
    elif kind == "batch-no-rights":
        pace = dict(pause=1.5)
    else:
        pace = dict(piece=b" " * 20480 if kind == "slow-uploader" else b" ")
    sending = kind.startswith("trickle") or kind in STREAMS or kind in ("slow-uploader",
                                                                         "body-no-token",
                                                                         "batch-no-rights")
    tasks = [asyncio.ensure_future(trickle(w, sent, **pace)) for _, w in held] if sending else []
    # Opening thousands takes seconds, in which the server may have answered or closed the first.
    await asyncio.sleep(0.2)
    open_now = [r for r, _ in held if kind == "slow-reader" or not (r.at_eof() or r._buffer)]
    print("held", len(open_now), flush=True)
    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, sys.stdin.read)
    for task in tasks:
        task.cancel()
    print("sent", sent[0], flush=True)
    for _, writer in held:
        try:
            writer.transport.abort()
        except Exception:
            pass


if __name__ == "__main__":
    asyncio.run(main())
