"""Clients holding the metrics endpoint: scrapes of /metrics, /healthz and /readyz, one of each a
second, while clients hold connections to the endpoint; descriptors and delivery meanwhile."""
import subprocess
import time

from .common import PORT, count_lines, log, namespaces, run, udp_sender, verdict
from .trial import PACKET_EMITTED, Trial

ENDPOINT_ATTACKERS = (8, 16, 64)
ENDPOINT_SCRAPES = 30
ENDPOINT_PATHS = ("/metrics", "/healthz", "/readyz")
ENDPOINT_RATE = 200  # pps of traffic meanwhile, delivered to a collector on loopback
ENDPOINT_METRICS = "127.0.0.1:19467"

# Clients that hold connections to the metrics endpoint: "idle" ones send nothing and connect
# again as soon as they are closed; "byte" ones send one byte of a request head a second.
ATTACKER = r"""
import select, socket, sys, time
host, port, n, mode, seconds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], float(sys.argv[5])
socks, connects, end = [None] * n, 0, time.time() + seconds
head, sent_at = b"GET /metrics HTTP/1.1\r\n", 0
while time.time() < end:
    for i in range(n):
        if socks[i] is None:
            try:
                socks[i] = socket.create_connection((host, port), timeout=1)
                connects += 1
            except OSError:
                continue
        s = socks[i]
        try:
            if mode == "byte" and time.time() - sent_at >= 1:
                s.send(head[connects % len(head):][:1])
            if select.select([s], [], [], 0)[0] and not s.recv(4096):
                raise OSError()
        except OSError:
            s.close()
            socks[i] = None
    if mode == "byte" and time.time() - sent_at >= 1:
        sent_at = time.time()
    time.sleep(0.02)
print(connects)
"""


def held(b, t, n, mode):
    """ENDPOINT_SCRAPES s of scrapes while `n` clients of `mode` hold connections."""
    host, port = ENDPOINT_METRICS.split(":")
    attackers = subprocess.Popen(t.net.in_sensor(
        ["python3", "-c", ATTACKER, host, port, str(n), mode, str(ENDPOINT_SCRAPES + 2)]),
        stdout=subprocess.PIPE, text=True)
    time.sleep(1)
    ok = {p: 0 for p in ENDPOINT_PATHS}
    fds = []
    c0 = t.counters()
    r0 = count_lines(t.times)
    sender = udp_sender(b.build, t.net, ENDPOINT_RATE, ENDPOINT_RATE * ENDPOINT_SCRAPES,
                        ENDPOINT_SCRAPES + 10)
    for _ in range(ENDPOINT_SCRAPES):
        began = time.monotonic()
        for path in ENDPOINT_PATHS:
            r = run(t.net.in_sensor(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                     "--max-time", "1", f"http://{ENDPOINT_METRICS}{path}"]),
                    check=False)
            ok[path] += r.stdout.strip() == "200"
        fd = t.metric("process_open_fds", check=False)
        if fd is not None:
            fds.append(fd)
        time.sleep(max(0, 1 - (time.monotonic() - began)))
    sender.wait()
    connects = int((attackers.communicate()[0] or "0").strip() or 0)
    time.sleep(1)
    c1 = t.counters()
    return {"n": n, "mode": mode, "ok": ok, "connects": connects,
            "fds": max(fds) if fds else None,
            "emitted": c1[PACKET_EMITTED] - c0[PACKET_EMITTED],
            "delivered": count_lines(t.times) - r0}


def measure(b):
    rows = []
    with namespaces(b.procs) as net:
        t = Trial(b, net, "endpoint", record=False, times=True)
        t.start_gate()
        t.start_sensor(["--ports", str(PORT)], metrics=ENDPOINT_METRICS)
        for n in ENDPOINT_ATTACKERS:
            for mode in ("idle", "byte"):
                rows.append(held(b, t, n, mode))
                log(f"endpoint: {rows[-1]}")
    return {"rows": rows}


def lines(e):
    out = ["| clients holding connections | " + " | ".join(f"`{p}` of {ENDPOINT_SCRAPES}"
                                                          for p in ENDPOINT_PATHS)
           + " | their connects | most descriptors | emitted / delivered meanwhile | target |",
           "|---|---|---|---|---|---|---|---|"]
    for r in e["rows"]:
        good = all(v >= ENDPOINT_SCRAPES - 1 for v in r["ok"].values())
        fds = "-" if r["fds"] is None else f"{r['fds']:.0f}"
        out.append(f"| {r['n']} {r['mode']} | " + " | ".join(str(r["ok"][p])
                                                             for p in ENDPOINT_PATHS)
                   + f" | {r['connects']:,} | {fds} | {r['emitted']:,} /"
                   f" {r['delivered']:,} | ≥ {ENDPOINT_SCRAPES - 1} each: {verdict(good)} |")
    out += ["", "One scrape of each path a second (curl, 1 s limit) while the clients hold"
            " connections: idle ones send nothing and connect again as soon as they are closed;"
            " byte ones send one byte of a request head a second. Descriptors: the sensor's"
            " `process_open_fds`, the most seen. Traffic at 200 packets/s meanwhile, to a"
            " collector on loopback: emitted (the probe's COUNTERS) against what it recorded."]
    return out
