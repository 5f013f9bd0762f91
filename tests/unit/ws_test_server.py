"""Small WebSocket server for the client's unit tests: echo on /echo, a refused upgrade on /refuse,
silence on /silent, a close frame on /close (status code from /close-<code>), a TCP reset on /reset, one message of N bytes on
/big-N (17 MiB on /big), 2,000 numbered messages of 1 KiB at once on /flood, echo after N ms of not reading the socket
at all on /echo-after-N. Prints its port on the first line of stdout."""
import asyncio
import http
import socket
import struct
import sys

import websockets


async def handler(ws, path):
    if path.startswith("/silent"):
        await asyncio.sleep(3600)
    elif path.startswith("/close"):
        code = int(path[len("/close-"):]) if path.startswith("/close-") else 1000
        await ws.close(code=code, reason="bye")
    elif path.startswith("/reset"):
        # The connection ends with a TCP reset instead of a close handshake.
        sock = ws.transport.get_extra_info("socket")
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        ws.transport.abort()
    elif path.startswith("/big"):
        size = int(path[len("/big-"):]) if path.startswith("/big-") else 17 << 20
        await ws.send("x" * size)
        await asyncio.sleep(3600)
    elif path.startswith("/flood"):
        for i in range(2000):
            await ws.send(f"{i:04d}".ljust(1024, "."))
        await asyncio.sleep(3600)
    elif path.startswith("/echo-after-"):
        # Like a gateway behind a congested link: nothing is taken from the socket for a while, so
        # the client's frames pile up in TCP's buffers and then in its own queue.
        ws.transport.pause_reading()
        await asyncio.sleep(int(path[len("/echo-after-"):]) / 1000)
        ws.transport.resume_reading()
        async for msg in ws:
            await ws.send(msg)
    else:
        async for msg in ws:
            await ws.send(msg)


async def process_request(path, headers):
    if path.startswith("/refuse"):
        return http.HTTPStatus.FORBIDDEN, [("Content-Type", "text/plain")], b"device blocked <x>"
    if path.startswith("/echo-headers"):
        text = "\n".join(f"{k}: {v}" for k, v in headers.raw_items())
        return http.HTTPStatus.OK, [], text.encode()
    return None


async def main():
    async with websockets.serve(handler, "127.0.0.1", 0, process_request=process_request) as server:
        port = server.sockets[0].getsockname()[1]
        print(port, flush=True)
        await asyncio.Future()


asyncio.run(main())
