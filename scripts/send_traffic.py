#!/usr/bin/env python3
"""Sends bounded test traffic for the sensor's network tests and demo.

Every mode sends a fixed number of packets and stops; nothing loops without bound.

  send_traffic.py [--from SRC] udp DST PORT COUNT [RATE_PPS] [SIZE]
  send_traffic.py [--from SRC] tcp DST PORT COUNT [RATE_PPS] [FLAGS]   raw TCP; FLAGS like S, FPU
  send_traffic.py [--from SRC] connect DST PORT COUNT [RATE_PPS]       TCP connects by the stack

DST is an IPv4 or an IPv6 address; the traffic goes over that family. --from sends from SRC,
one of this host's addresses of the same family, instead of the route's default source. A
connect gives up after a second; a refused or unanswered one counts as sent.
"""
import socket
import struct
import sys
import time

FLAG_BITS = {"F": 0x01, "S": 0x02, "R": 0x04, "P": 0x08, "A": 0x10, "U": 0x20, "E": 0x40, "C": 0x80}


def family_of(address: str) -> socket.AddressFamily:
    return socket.AF_INET6 if ":" in address else socket.AF_INET


def checksum(data: bytes) -> int:
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    total = (total >> 16) + (total & 0xFFFF)
    total += total >> 16
    return ~total & 0xFFFF


def local_address_for(dst: str) -> str:
    probe = socket.socket(family_of(dst), socket.SOCK_DGRAM)
    try:
        probe.connect((dst, 9))
        return probe.getsockname()[0]
    finally:
        probe.close()


def tcp_segment(src: str, dst: str, sport: int, dport: int, flags: int) -> bytes:
    header = struct.pack("!HHIIBBHHH", sport, dport, 1, 0, 5 << 4, flags, 1024, 0, 0)
    family = family_of(dst)
    addresses = socket.inet_pton(family, src) + socket.inet_pton(family, dst)
    if family == socket.AF_INET6:
        # RFC 8200 8.1: upper-layer length, three zero bytes, next header.
        pseudo = addresses + struct.pack("!I3xB", len(header), socket.IPPROTO_TCP)
    else:
        pseudo = addresses + struct.pack("!BBH", 0, socket.IPPROTO_TCP, len(header))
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
    if len(argv) < 5 or argv[1] not in ("udp", "tcp", "connect"):
        print(__doc__, file=sys.stderr)
        return 2
    mode, dst, port, count = argv[1], argv[2], int(argv[3]), int(argv[4])
    rate = float(argv[5]) if len(argv) > 5 else 0.0
    count = min(count, 1_000_000)
    family = family_of(dst)
    start = time.monotonic()
    if mode == "udp":
        size = int(argv[6]) if len(argv) > 6 else 32
        sock = socket.socket(family, socket.SOCK_DGRAM)
        if source:
            sock.bind((source, 0))
        payload = b"o" * size
        for i in range(count):
            pace(i, start, rate)
            sock.sendto(payload, (dst, port))
    elif mode == "tcp":
        flags = 0
        for letter in argv[6] if len(argv) > 6 else "S":
            flags |= FLAG_BITS[letter]
        src = source or local_address_for(dst)
        # An IPv6 raw socket leaves the TCP checksum to the sender, as IPv4's does.
        sock = socket.socket(family, socket.SOCK_RAW, socket.IPPROTO_TCP)
        if source:
            sock.bind((source, 0))
        for i in range(count):
            pace(i, start, rate)
            sock.sendto(tcp_segment(src, dst, 40000 + i % 20000, port, flags), (dst, 0))
    else:
        for i in range(count):
            pace(i, start, rate)
            with socket.socket(family, socket.SOCK_STREAM) as sock:
                sock.settimeout(1.0)
                if source:
                    sock.bind((source, 0))
                try:
                    sock.connect((dst, port))
                except (ConnectionRefusedError, TimeoutError):
                    pass
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
