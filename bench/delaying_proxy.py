#!/usr/bin/env python3
"""A TCP proxy that delays every byte by the same time in each direction, in
order: a link with a round trip of twice the delay, where netem is not at hand.
    delaying_proxy.py <listen port> <target host> <target port> <one-way delay ms>
Serves connections on the loopback until it is killed."""
import asyncio
import socket
import sys


async def carry(reader, writer, delay):
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()

    async def deliver():
        while True:
            due, data = await queue.get()
            if data is None:
                break
            await asyncio.sleep(max(0.0, due - loop.time()))
            writer.write(data)
            await writer.drain()
        writer.close()

    delivering = asyncio.create_task(deliver())
    try:
        while data := await reader.read(65536):
            queue.put_nowait((loop.time() + delay, data))
    finally:
        queue.put_nowait((0, None))
        await delivering


async def main():
    port, host, target, delay = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), float(sys.argv[4]) / 1000

    async def connected(client_reader, client_writer):
        server_reader, server_writer = await asyncio.open_connection(host, target)
        for writer in (client_writer, server_writer):
            writer.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        await asyncio.gather(carry(client_reader, server_writer, delay), carry(server_reader, client_writer, delay),
                             return_exceptions=True)

    server = await asyncio.start_server(connected, "127.0.0.1", port)
    print("ready", flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
