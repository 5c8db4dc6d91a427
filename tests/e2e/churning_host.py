"""A LAN host that holds connections to the engine and reconnects the moment one is cut.

Each source address tries to hold --per-address connections, each with the start of a request
that never finishes; a connection closed or refused is opened again at once. Runs until
SIGTERM or --seconds, then prints one JSON line: connections opened in all and per second,
and the most held at once.

    churning_host.py --target 10.77.0.1:8080 --addresses 10.77.0.3,10.77.0.4 --per-address 16
"""
import argparse
import errno
import json
import select
import signal
import socket
import sys
import time

OPENING = b"GET /api/v1/status HTTP/1.1\r\nX-Slow: "


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--target", required=True)
    parser.add_argument("--addresses", required=True)
    parser.add_argument("--per-address", type=int, required=True)
    parser.add_argument("--seconds", type=float, default=120)
    args = parser.parse_args()
    host, port = args.target.rsplit(":", 1)
    target = (host, int(port))
    sources = args.addresses.split(",")

    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(True))
    poller = select.epoll()
    slots = {}  # fd -> [socket, source, connected]
    opened = 0

    def open_one(source):
        nonlocal opened
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        try:
            sock.bind((source, 0))
            code = sock.connect_ex(target)
        except OSError as error:
            code = error.errno
        if code not in (0, errno.EINPROGRESS):
            sock.close()
            return False
        opened += 1
        slots[sock.fileno()] = [sock, source, False]
        poller.register(sock.fileno(), select.EPOLLOUT | select.EPOLLIN | select.EPOLLRDHUP)
        return True

    def drop(fd):
        sock, source, _ = slots.pop(fd)
        poller.unregister(fd)
        sock.close()
        return source

    for source in sources:
        for _ in range(args.per_address):
            open_one(source)
    print("ready", flush=True)

    started = time.monotonic()
    held_most = 0
    waiting = []  # sources whose reconnect failed: tried again on the next turn
    while not stopping and time.monotonic() - started < args.seconds:
        for source in waiting[:]:
            if open_one(source):
                waiting.remove(source)
        for fd, events in poller.poll(0.05 if waiting else 0.2):
            if fd not in slots:
                continue
            sock, source, connected = slots[fd]
            if events & (select.EPOLLIN | select.EPOLLRDHUP | select.EPOLLHUP | select.EPOLLERR):
                drop(fd)
                if not open_one(source):
                    waiting.append(source)
            elif events & select.EPOLLOUT and not connected:
                try:
                    sock.send(OPENING)
                    slots[fd][2] = True
                    poller.modify(fd, select.EPOLLIN | select.EPOLLRDHUP)
                except OSError:
                    drop(fd)
                    if not open_one(source):
                        waiting.append(source)
        held_most = max(held_most, sum(1 for s in slots.values() if s[2]))
    seconds = time.monotonic() - started
    for fd in list(slots):
        drop(fd)
    print(json.dumps({"opened": opened, "seconds": round(seconds, 2), "perSecond": round(opened / max(seconds, 1e-3)),
                      "heldMost": held_most}), flush=True)


if __name__ == "__main__":
    sys.exit(main())
