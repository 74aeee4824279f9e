#!/usr/bin/python3
"""A TCP relay that passes the server's bytes on slowly, for tests that
have to act while a long reply is still arriving.

    slow_proxy.py --to HOST:PORT --rate BYTES_PER_SECOND [--host 127.0.0.2]
                  [--count-file FILE]

Listens on HOST, a free port, prints "PORT <n>" once it accepts, and for
each connection opens one to the server: what the client sends goes on at
once, what the server sends goes back at most RATE bytes a second (in
tenths). The bytes are relayed untouched, so TLS runs end to end between
client and server. With --count-file the relay writes there, after every
block, how many bytes it has passed to clients so far. Runs until SIGTERM
or SIGINT.
"""

import argparse
import asyncio
import os
import signal
import sys


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--to", required=True)
    ap.add_argument("--rate", type=int, required=True)
    ap.add_argument("--host", default="127.0.0.2")
    ap.add_argument("--count-file")
    args = ap.parse_args()
    to_host, _, to_port = args.to.rpartition(":")
    block = max(1, args.rate // 10)
    passed = [0]

    def count(n):
        passed[0] += n
        if args.count_file:
            with open(args.count_file + ".tmp", "w") as f:
                f.write("%d\n" % passed[0])
            os.replace(args.count_file + ".tmp", args.count_file)

    async def pump(reader, writer, slow):
        try:
            while True:
                data = await reader.read(block if slow else 65536)
                if not data:
                    break
                writer.write(data)
                await writer.drain()
                if slow:
                    count(len(data))
                    await asyncio.sleep(0.1)
        except (ConnectionError, OSError):
            pass
        finally:
            try:
                writer.close()
            except (ConnectionError, OSError):
                pass

    async def serve(client_reader, client_writer):
        try:
            server_reader, server_writer = await asyncio.open_connection(to_host, int(to_port))
        except OSError:
            client_writer.close()
            return
        await asyncio.gather(pump(client_reader, server_writer, False),
                             pump(server_reader, client_writer, True))

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    server = loop.run_until_complete(asyncio.start_server(serve, args.host, 0))
    stop = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    print("PORT %d" % server.sockets[0].getsockname()[1], flush=True)
    loop.run_until_complete(stop.wait())
    server.close()
    sys.stdout.flush()
    os._exit(0)


if __name__ == "__main__":
    main()
