#!/usr/bin/env python3
"""The clients of scripts/bench's live-values row.

    live_load.py MODE COUNT PORT TOKEN TARGET INTERVAL_MS SECONDS

MODE "streams": COUNT TLS connections each GET TARGET as an event stream and read what comes.
MODE "poll": COUNT kept TLS connections each GET TARGET once every INTERVAL_MS, spread evenly.
Prints "open N" once all COUNT have had their first answer's head, then goes on for SECONDS and
prints "done ANSWERS BYTES" (answers taken by the pollers, bytes read in that time) and exits.
"""
import asyncio
import ssl
import sys
import time


async def answer(reader):
    """Reads one answer framed by its Content-Length; its size."""
    head = await reader.readuntil(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    await reader.readexactly(length)
    return len(head) + length


async def client(index, opened):
    global answers, read
    reader, writer = await asyncio.open_connection("127.0.0.1", port, ssl=context)
    writer.write(request)
    if mode == "streams":
        await reader.readuntil(b"\r\n\r\n")
        opened.set_result(None)
        while True:
            data = await reader.read(65536)
            if not data:
                return
            if counting:
                read += len(data)
    await answer(reader)
    opened.set_result(None)
    await asyncio.sleep(interval * index / count)
    next_at = time.monotonic()
    while True:
        next_at += interval
        await asyncio.sleep(max(0.0, next_at - time.monotonic()))
        writer.write(request)
        size = await answer(reader)
        if counting:
            answers += 1
            read += size


async def main():
    global counting
    loop = asyncio.get_running_loop()
    opened = [loop.create_future() for _ in range(count)]
    tasks = []
    for index in range(count):
        tasks.append(asyncio.create_task(client(index, opened[index])))
        if index % 50 == 49:
            await asyncio.sleep(0.05)
    await asyncio.gather(*opened)
    print(f"open {count}", flush=True)
    counting = True
    await asyncio.sleep(seconds)
    counting = False
    print(f"done {answers} {read}", flush=True)
    for task in tasks:
        task.cancel()


if __name__ == "__main__":
    mode, count, port, token, target = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
    interval, seconds = int(sys.argv[6]) / 1000.0, float(sys.argv[7])
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    request = (f"GET {target} HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer {token}\r\n"
               + ("Accept: text/event-stream\r\n" if mode == "streams" else "") + "\r\n").encode()
    counting = False
    answers = 0
    read = 0
    asyncio.run(main())
