#!/usr/bin/env python3
"""The tunnel tests' service: listens on 127.0.0.1:PORT (0: any), prints
"port pid", and serves in the background, one thread per connection. With a
second argument, a process id, it ends once that process has gone, so that a
test that crashed leaves no service behind. A connection sends one line:

  down N    the answer is the SHA-256 (hex) of N random bytes, a line feed,
            then those bytes
  up        the rest of what is sent, up to its end (EOF), is counted; the
            answer is "hex-sha256 length"
"""
import hashlib
import os
import socket
import sys
import threading
import time


def serve(conn):
    with conn:
        data = b""
        while b"\n" not in data:
            more = conn.recv(65536)
            if not more:
                return
            data += more
        line, rest = data.split(b"\n", 1)
        words = line.split()
        if words[:1] == [b"down"] and len(words) == 2:
            body = os.urandom(int(words[1]))
            conn.sendall(hashlib.sha256(body).hexdigest().encode() + b"\n")
            conn.sendall(body)
        elif words == [b"up"]:
            digest, length = hashlib.sha256(rest), len(rest)
            while True:
                more = conn.recv(1 << 20)
                if not more:
                    break
                digest.update(more)
                length += len(more)
            conn.sendall(b"%s %d\n" % (digest.hexdigest().encode(), length))


def follow(pid):
    while True:
        time.sleep(1)
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            os._exit(0)


def main():
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", int(sys.argv[1])))
    listener.listen(512)
    pid = os.fork()
    if pid:
        print(listener.getsockname()[1], pid, flush=True)
        os._exit(0)
    os.setsid()
    null = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(null, fd)
    if len(sys.argv) > 2:
        threading.Thread(target=follow, args=(int(sys.argv[2]),), daemon=True).start()
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


main()
