#!/usr/bin/env python3
"""Sends bounded test traffic for the sensor's network tests and demo.

Every mode sends a fixed number of packets and stops; nothing loops without bound.

  send_traffic.py [--from SRC] udp DST PORT COUNT [RATE_PPS] [SIZE]
  send_traffic.py [--from SRC] tcp DST PORT COUNT [RATE_PPS] [FLAGS]   raw TCP; FLAGS like S, FPU

--from sends from SRC, one of this host's addresses, instead of the route's default source.
"""
import socket
import struct
import sys
import time

FLAG_BITS = {"F": 0x01, "S": 0x02, "R": 0x04, "P": 0x08, "A": 0x10, "U": 0x20, "E": 0x40, "C": 0x80}


def checksum(data: bytes) -> int:
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    total = (total >> 16) + (total & 0xFFFF)
    total += total >> 16
    return ~total & 0xFFFF


def local_address_for(dst: str) -> str:
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        probe.connect((dst, 9))
        return probe.getsockname()[0]
    finally:
        probe.close()


def tcp_segment(src: str, dst: str, sport: int, dport: int, flags: int) -> bytes:
    header = struct.pack("!HHIIBBHHH", sport, dport, 1, 0, 5 << 4, flags, 1024, 0, 0)
    pseudo = socket.inet_aton(src) + socket.inet_aton(dst) + struct.pack("!BBH", 0, 6, len(header))
    csum = checksum(pseudo + header)
    return header[:16] + struct.pack("!H", csum) + header[18:]


def pace(index: int, start: float, rate: float) -> None:
    if rate > 0:
        due = start + index / rate
        delay = due - time.monotonic()
        if delay > 0:
            time.sleep(delay)


def main(argv: list[str]) -> int:
    source = None
    if len(argv) > 2 and argv[1] == "--from":
        source = argv[2]
        argv = argv[:1] + argv[3:]
    if len(argv) < 5 or argv[1] not in ("udp", "tcp"):
        print(__doc__, file=sys.stderr)
        return 2
    mode, dst, port, count = argv[1], argv[2], int(argv[3]), int(argv[4])
    rate = float(argv[5]) if len(argv) > 5 else 0.0
    count = min(count, 1_000_000)
    start = time.monotonic()
    if mode == "udp":
        size = int(argv[6]) if len(argv) > 6 else 32
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        if source:
            sock.bind((source, 0))
        payload = b"o" * size
        for i in range(count):
            pace(i, start, rate)
            sock.sendto(payload, (dst, port))
    else:
        flags = 0
        for letter in argv[6] if len(argv) > 6 else "S":
            flags |= FLAG_BITS[letter]
        src = source or local_address_for(dst)
        sock = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_TCP)
        if source:
            sock.bind((source, 0))
        for i in range(count):
            pace(i, start, rate)
            sock.sendto(tcp_segment(src, dst, 40000 + i % 20000, port, flags), (dst, 0))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
