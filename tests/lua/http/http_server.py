#!/usr/bin/env python3
"""Loopback HTTP servers for the vuk.http tests.

http_server.py files DIR   Python's http.server serving DIR on 127.0.0.1
http_server.py raw [ipv6]  a raw-socket server whose replies the request path
                           chooses: well-formed, broken, endless, oversized

Prints the port (or "none" when the address family is missing), then serves
until it is killed or 60 seconds have passed.
"""
import functools
import http.server
import socket
import struct
import sys
import threading
import time

LIFETIME = 60


def ok(body, headers=b""):
    return b"HTTP/1.1 200 OK\r\n" + headers + b"Content-Length: %d\r\n\r\n" % len(body) + body


def chunked(*pieces):
    return b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + b"".join(pieces)


REPLIES = {
    "/chunked": chunked(b"4\r\nabcd\r\n", b"5\r\nefghi\r\n", b"0\r\n\r\n"),
    "/chunked-extension": chunked(b"4;name=x\r\nabcd\r\n", b"0\r\nTrailer: t\r\n\r\n"),
    "/chunked-upper": chunked(b"A \r\n0123456789\r\n0\r\n\r\n"),
    "/bad-chunk": chunked(b"zz\r\nabcd\r\n0\r\n\r\n"),
    "/bad-chunk-tail": chunked(b"4 x\r\nabcd\r\n0\r\n\r\n"),
    "/chunk-no-break": chunked(b"4\r\nabcdXY0\r\n\r\n"),
    "/chunk-cut": chunked(b"a\r\nabc"),
    "/chunk-header-cut": chunked(b"4\r\nabcd\r\n5"),
    "/short": b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
    "/no-length": b"HTTP/1.1 200 OK\r\nX-A:  spaced value \t\r\n\r\nuntil close",
    "/interim": b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: x\r\n\r\n" + ok(b"ok"),
    "/cookies": ok(b"", b"Set-Cookie: a\r\nset-cookie: b\r\n"),
    "/reason": b"HTTP/1.1 404  Not Found \t\r\nContent-Length: 0\r\n\r\n",
    "/no-content": b"HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n",
    "/not-modified": b"HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n",
    "/not-http": b"FTP/1.0 200 OK\r\n\r\n",
    "/no-status": b"HTTP/1.1\r\n\r\n",
    "/bad-length": b"HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n1x",
    "/two-lengths": b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc",
    "/huge-length": b"HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\nabc",
    "/headers-cut": b"HTTP/1.1 200 OK\r\nContent-Le",
    "/big-headers": b"HTTP/1.1 200 OK\r\n" + b"X: " + b"y" * 100000 + b"\r\n\r\n",
    "/big-body": b"HTTP/1.1 200 OK\r\n\r\n" + b"z" * (5 * 1024 * 1024),
    "/big-chunks": chunked(b"100000\r\n" + b"c" * 0x100000 + b"\r\n", b"0\r\n\r\n"),
}


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data and len(data) < 1 << 20:
        piece = conn.recv(65536)
        if not piece:
            return data
        data += piece
    return data


def read_body(conn, head):
    length = 0
    for line in head.split(b"\r\n"):
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    body = head.split(b"\r\n\r\n", 1)[1]
    while len(body) < length:
        piece = conn.recv(65536)
        if not piece:
            break
        body += piece
    return head.split(b"\r\n\r\n", 1)[0] + b"\r\n\r\n" + body


def serve(conn):
    with conn:
        head = read_request(conn)
        path = head.split(b" ")[1].decode().split("?")[0] if head.count(b" ") >= 2 else ""
        if path == "/close-early":
            # A reset at once, before the request body has been read.
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            return
        if path in ("/never-close", "/complete-never-close"):
            if path == "/complete-never-close":
                conn.sendall(ok(b"done"))
            time.sleep(LIFETIME)
            return
        if path == "/echo":
            conn.sendall(ok(read_body(conn, head)))
            return
        if path == "/head":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n")
            return
        conn.sendall(REPLIES.get(path, b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"))


def raw(family, address):
    try:
        listener = socket.socket(family, socket.SOCK_STREAM)
        listener.bind((address, 0))
    except OSError:
        print("none", flush=True)
        return
    listener.listen(16)
    print(listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


def files(directory):
    handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=directory)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


def main():
    threading.Timer(LIFETIME, lambda: __import__("os")._exit(0)).start()
    if sys.argv[1] == "files":
        files(sys.argv[2])
    elif len(sys.argv) > 2 and sys.argv[2] == "ipv6":
        raw(socket.AF_INET6, "::1")
    else:
        raw(socket.AF_INET, "127.0.0.1")


if __name__ == "__main__":
    main()
