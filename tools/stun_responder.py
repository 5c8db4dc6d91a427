#!/usr/bin/python3
"""A minimal STUN server: answers Binding requests with the sender's address
(XOR-MAPPED-ADDRESS and MAPPED-ADDRESS). Usage: stun_responder.py ADDRESS PORT"""
import socket
import struct
import sys
import zlib

MAGIC = 0x2112A442


def response(request, address):
    if len(request) < 20:
        return None
    kind, _length, cookie = struct.unpack_from("!HHI", request)
    if kind != 0x0001 or cookie != MAGIC:
        return None
    transaction = request[8:20]
    host, port = address
    raw = socket.inet_aton(host)
    xport = port ^ (MAGIC >> 16)
    xaddr = bytes(a ^ b for a, b in zip(raw, struct.pack("!I", MAGIC)))
    attrs = struct.pack("!HHBBH", 0x0020, 8, 0, 1, xport) + xaddr
    attrs += struct.pack("!HHBBH", 0x0001, 8, 0, 1, port) + raw
    # FINGERPRINT last: CRC-32 of everything before it, the length already counting it.
    head = struct.pack("!HHI", 0x0101, len(attrs) + 8, MAGIC) + transaction + attrs
    crc = (zlib.crc32(head) ^ 0x5354554E) & 0xFFFFFFFF
    return head + struct.pack("!HHI", 0x8028, 4, crc)


def main():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((sys.argv[1], int(sys.argv[2])))
    print("ready", flush=True)
    while True:
        data, address = sock.recvfrom(2048)
        reply = response(data, address)
        if reply:
            sock.sendto(reply, address)


if __name__ == "__main__":
    main()
