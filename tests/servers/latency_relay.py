#!/usr/bin/env python3
"""A TCP relay on 127.0.0.1 that delays each direction by a set time.

Every piece of data that arrives on one side is passed on to the other side `--delay-ms`
milliseconds later, in order, so a connection through the relay sees a round trip of
twice the delay on top of the servers' own time, the way a distant server looks. The
relay never looks into the bytes (TLS passes through unchanged).

    latency_relay.py --target PORT --delay-ms 10 --port-file FILE

It listens on a free port of 127.0.0.1 and writes {"port": N} to FILE once it accepts;
`--count-file`, when given, is rewritten with the number of connections accepted so far.
"""

import argparse
import asyncio
import json
import os
import time


async def pump(reader, writer, delay):
    """Passes what `reader` gives to `writer`, each piece `delay` seconds after it came."""
    queue = asyncio.Queue()

    async def send():
        while True:
            due, data = await queue.get()
            if data is None:
                break
            wait = due - time.monotonic()
            if wait > 0:
                await asyncio.sleep(wait)
            writer.write(data)
            await writer.drain()
        if writer.can_write_eof():
            writer.write_eof()

    sender = asyncio.ensure_future(send())
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            queue.put_nowait((time.monotonic() + delay, data))
        queue.put_nowait((time.monotonic() + delay, None))
        await sender
    except (OSError, ConnectionError):
        pass  # a side went away: the connection ends
    finally:
        sender.cancel()
        await asyncio.gather(sender, return_exceptions=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--target", type=int, required=True)
    parser.add_argument("--delay-ms", type=float, required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--count-file")
    args = parser.parse_args()
    delay = args.delay_ms / 1000.0
    accepted = 0

    async def handle(client_reader, client_writer):
        nonlocal accepted
        accepted += 1
        if args.count_file:
            tmp = args.count_file + ".tmp"
            with open(tmp, "w") as f:
                f.write(str(accepted))
            os.replace(tmp, args.count_file)
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1", args.target)
        except OSError:
            client_writer.close()
            return
        # When either side is done, so is the connection: a client that went away must not
        # leave the server sending into the relay.
        pumps = [asyncio.ensure_future(pump(client_reader, server_writer, delay)),
                 asyncio.ensure_future(pump(server_reader, client_writer, delay))]
        await asyncio.wait(pumps, return_when=asyncio.FIRST_COMPLETED)
        for p in pumps:
            p.cancel()
        await asyncio.gather(*pumps, return_exceptions=True)
        for w in (client_writer, server_writer):
            try:
                w.close()
            except OSError:
                pass

    async def serve():
        server = await asyncio.start_server(handle, "127.0.0.1", 0)
        port = server.sockets[0].getsockname()[1]
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            json.dump({"port": port}, f)
        os.replace(tmp, args.port_file)
        async with server:
            await server.serve_forever()

    asyncio.run(serve())


if __name__ == "__main__":
    main()
