#!/usr/bin/env python3
"""Writes the seed corpora in fuzz/corpus/<target>/ from the unit tests' inputs.

Run it again after changing an input format; the files it writes are committed.
"""
import pathlib
import shutil
import struct

HERE = pathlib.Path(__file__).resolve().parent
CORPUS = HERE / "corpus"

# tests/capture/decode_test.cpp: a 21-byte packet record and a 24-byte security record.
PACKET = bytes([0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x01, 0x02, 0xA8, 0xC0,
                0x90, 0x1F, 0x06, 0x12, 0x00, 0x04, 0x00, 0x00, 57])
SECURITY = bytes([0x07, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x0A, 0x88, 0x77, 0x66, 0x55,
                  0x44, 0x33, 0x22, 0x11]) + bytes(8)


def packet_record():
    yield "empty", b""
    yield "19-bytes", PACKET[:19]
    yield "20-bytes", PACKET[:20]
    yield "21-bytes", PACKET
    yield "28-bytes-padded", PACKET + b"\xee" * 7
    yield "udp-all-ones", PACKET[:8] + b"\xff" * 4 + PACKET[12:14] + b"\x11" + PACKET[15:]


def security_record():
    yield "20-bytes", SECURITY[:20]
    yield "23-bytes", SECURITY[:23]
    yield "24-bytes", SECURITY
    yield "trailing", SECURITY[:16] + b"\xab" * 16


# The IPv6 records of the same tests: the fields above around the address 2001:db8::1.
ADDRESS6 = bytes([0x20, 0x01, 0x0D, 0xB8]) + bytes(11) + b"\x01"
PACKET6 = PACKET[:8] + ADDRESS6 + PACKET[12:]
SECURITY6 = SECURITY[:4] + ADDRESS6 + bytes(4) + SECURITY[8:]
MAPPED = bytes(10) + b"\xff\xff" + bytes([198, 18, 0, 2])
COMPATIBLE = bytes(12) + bytes([1, 2, 3, 4])


def packet6_record():
    yield "31-bytes", PACKET6[:31]
    yield "32-bytes", PACKET6[:32]
    yield "33-bytes", PACKET6
    yield "mapped", PACKET6[:8] + MAPPED + PACKET6[24:]
    yield "compatible", PACKET6[:8] + COMPATIBLE + PACKET6[24:]
    yield "all-ones-padded", PACKET6[:8] + b"\xff" * 16 + PACKET6[24:] + b"\xee" * 7


def security6_record():
    yield "39-bytes", SECURITY6[:39]
    yield "40-bytes", SECURITY6
    yield "mapped", SECURITY6[:4] + MAPPED + SECURITY6[20:]
    yield "zeros-runs", SECURITY6[:4] + bytes([0x20, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1]) \
        + SECURITY6[20:]


def parse_ports():
    # tests/config/ports_test.cpp
    texts = [
        "80, 443 ,,x,-1,70000,+22,0080,80", "", ",", " 8108 ", "81 08", "0",
        "8108,8332,3000,28332,28333,28334,28335", "65535,65536,99999999999999999999",
        "+,-,+-1,1+", "\t\n\v\f\r7\t",
    ]
    for i, t in enumerate(texts):
        yield f"text-{i}", t.encode()
    yield "unicode-space", ("\u00851\u00a0,\u16802\u2000,\u200a3\u2028,"
                            "\u20294\u202f,\u205f5\u3000").encode()
    yield "not-space", b"\xe2\x80\x8b9,9\xe2\x80,\xa09"


def parse_args():
    # tests/config/args_test.cpp. Flag byte: 1 gate env, 2 secret env, 4 program path.
    def seed(args, gate=None, secret=None):
        flags = (1 if gate is not None else 0) | (2 if secret is not None else 0)
        strings = ([gate] if gate is not None else []) + ([secret] if secret is not None else [])
        return bytes([flags]) + b"\0".join(s.encode("utf-8", "surrogateescape")
                                           for s in strings + args)

    env = dict(gate="http://env-gate", secret="envsecret")
    yield "none", seed([])
    yield "env-only", seed([], **env)
    yield "cli-wins", seed(["--gate-url", "http://cli", "--hmac-secret=clisecret"], **env)
    yield "iface-forms", seed(["-i", "veth0", "-iveth1"], **env)
    yield "iface-eq", seed(["-i=veth2", "--ports", "-"], **env)
    yield "batch-max", seed(["--batch-size=18446744073709551615", "--flush-interval-ms", "+7"],
                            **env)
    yield "batch-bad", seed(["--batch-size", "-5"], **env)
    yield "twice", seed(["-i", "a", "-i", "b"], **env)
    yield "missing-value", seed(["--iface", "--ports", "1"], **env)
    yield "stray", seed(["--", "eth0"], **env)
    yield "help", seed(["--help"], gate="https://g/w", secret="zz")
    yield "help-value", seed(["--help=yes"])
    yield "secret-bad-utf8", seed(["--gate-url=u", "--hmac-secret", "S3cr\udcff"])
    yield "secret-then-error", seed(["--hmac-secret", "S3cr3tVALUE", "--iface", "eth\udcff"],
                                    gate="g")
    yield "program-path", bytes([5]) + b"http://g\0/usr/bin/orvane-sensor\0-h"


def response():
    # tests/forward/response_test.cpp. Flag byte (1 failure, 2 cut short), status, body.
    def seed(status, body, flags=0):
        return bytes([flags]) + struct.pack(">H", status) + body.encode("utf-8", "surrogateescape")

    yield "block", seed(200, '{"verdict":"block","reason":"scan"}')
    yield "spaces", seed(200, ' \t\r\n{"reason":"scan","verdict":"block","x":[1]}\n ')
    yield "alert-number-reason", seed(200, '{"verdict":"alert","reason":7}')
    yield "escapes", seed(200, '{"verdict":"bl\\u006fck","reason":"a \\"q\\"\\n\\ud83d\\ude00"}')
    yield "allow", seed(201, '{"verdict":"allow","n":-1.5e3,"t":true,"f":false,"z":null}')
    yield "array", seed(200, '["block"]')
    yield "trailing", seed(200, '{"verdict":"block"} x')
    yield "unreadable-byte", seed(200, '{"verdict":"block","reason":"\udcff"}')
    yield "cut-short", seed(200, '{"verdict":"block"}', flags=2)
    yield "rejected", seed(401, '{"verdict":"block"}')
    yield "failure", seed(0, "Couldn't connect to server", flags=1)


def body():
    # tests/forward/body_test.cpp. Presence byte, ts, dst_port, tcp_flags, pkt_size, ttl, pid,
    # then src_ip, proto, iface, comm and namespace separated by 0xFF.
    def seed(present, ts, port, flags, size, ttl, pid, strings):
        fixed = bytes([present]) + struct.pack("<QHBIBI", ts, port, flags, size, ttl, pid)
        return fixed + b"\xff".join(s.encode("utf-8", "surrogateescape") for s in strings)

    yield "eight-members", seed(0, 1, 8108, 0, 74, 64, 0, ["198.18.0.2", "udp", "unknown"])
    yield "all-members", seed(7, 2**64 - 1, 65535, 255, 2**32 - 1, 255, 2**32 - 1,
                              ["10.0.0.5", "tcp", "sivrel-filter", "", "ns"])
    yield "escapes", seed(2, 0, 0, 0, 0, 0, 0,
                          ['a"b\\c', "\t\x01\x1f\x7f/", "\u00e9\U0001F315", "\b\f\n\r", ""])
    yield "bad-utf8", seed(4, 0, 0, 0, 0, 0, 0, ["1.2.3.4", "udp", "x", "", "\udcc3("])


def log_line():
    # tests/logging/log_test.cpp. Level and colour byte, time, message, then fields (kind byte
    # and value) separated by 0xFF.
    def seed(level, colour, micros, message, fields=()):
        head = bytes([level | (8 if colour else 0)]) + struct.pack("<Q", micros)
        parts = [message.encode("utf-8", "surrogateescape")]
        parts += [bytes([kind]) + value.encode("utf-8", "surrogateescape") for kind, value in fields]
        return head + b"\xff".join(parts)

    yield "banner", seed(2, False, 1797253509123456,
                         "\U0001F315 OrvaneGate Sensor ONLINE \u2014 Tavorine Phase",
                         [(0, "eth0"), (0, "http://gate"), (3, "\x1f\xac\x20\x8c")])
    yield "controls", seed(0, True, 0, "bell\x07 bs\x08 ff\x0c esc\x1b del\x7f c1\u0085 tab\t lf\n")
    yield "quoted", seed(1, False, 86399999999, "OrvaneGate verdict",
                         [(1, 'a "q"\\\t\r\n\0'), (1, "\u00a0\u2028\u200b\ufeff"),
                          (1, "\udcff"), (2, "\x07")])
    yield "metadata", seed(4, True, 253402300799999999, "plain", [(4, "log.file"), (1, "x")])


def main():
    for name, gen in [("packet_record", packet_record), ("security_record", security_record),
                      ("packet6_record", packet6_record), ("security6_record", security6_record),
                      ("parse_ports", parse_ports), ("parse_args", parse_args),
                      ("response", response), ("body", body), ("log_line", log_line)]:
        directory = CORPUS / name
        shutil.rmtree(directory, ignore_errors=True)
        directory.mkdir(parents=True)
        for seed_name, data in gen():
            (directory / seed_name).write_bytes(data)


if __name__ == "__main__":
    main()
