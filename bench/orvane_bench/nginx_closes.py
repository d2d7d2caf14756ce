"""nginx ending the sensor's connections the way nginx does: reloads (a master process,
`nginx -s reload`) over HTTPS/1.1, and GOAWAY after its default keepalive_requests 1000 over
HTTP/2."""
import signal
import time

from .common import LineCounter, log, namespaces, run, verdict
from .front import NginxFront, trusting
from .trial import PACKET_EMITTED, Trial

NGINX_RELOADS = 20
NGINX_RELOAD_RATE = 300  # pps: a reload a second over 20 s
NGINX_GOAWAY_REQUESTS = 20_000
NGINX_GOAWAY_RATE = 2_000
NGINX_FRONT_PORT = 8444


def start(b, net, front, http2):
    """devgate behind nginx with its own defaults for how long it keeps a connection: what a
    deployment meets."""
    t = Trial(b, net, f"closes-{http2}", dir=front.dir)
    upstream = t.start_gate()[len("http://"):]
    front.start(upstream, http2, keepalive_requests=1000, keepalive_timeout="75s", master=True)
    return t


def trial(t, front, window, rate, seconds, reloads):
    """Events the probe emitted and the collector never got, and the sensor's error lines."""
    t.start_sensor(["--max-in-flight", str(window)], url=front.url, wrap=trusting(front.dir))
    lines = LineCounter(t.record)
    before = lines.count()
    c0 = t.counters()
    done = {"reloads": 0, "next": time.monotonic() + 1}

    def during():
        if done["reloads"] < reloads and time.monotonic() >= done["next"]:
            front.reload()
            done["reloads"] += 1
            done["next"] += seconds / max(reloads, 1)

    t.send(rate, seconds, during)
    time.sleep(2)  # the last events reach the collector
    c1 = t.counters()
    received = lines.count() - before
    lines.close()
    bodies = t.bodies()
    duplicates = len(bodies) - len(set(bodies))
    t.stop_sensor(signal.SIGTERM)
    emitted = c1[PACKET_EMITTED] - c0[PACKET_EMITTED]
    errors = t.lines(" ERROR ")
    return {"window": window, "emitted": emitted, "received": received,
            "lost": emitted - received, "errors": len(errors), "reloads": done["reloads"],
            "duplicates": duplicates,
            "error_lines": sorted({e.split(" ERROR ", 1)[1].strip() for e in errors})}


def measure(b):
    rows = []
    with namespaces(b.procs) as net:
        front = NginxFront(b.procs, net, b.path("nginx-closes"), NGINX_FRONT_PORT)
        try:
            t = start(b, net, front, http2=False)
            for window in (1, 8):
                r = trial(t, front, window, NGINX_RELOAD_RATE, NGINX_RELOADS, NGINX_RELOADS)
                r["what"] = f"HTTPS/1.1, {r['reloads']} reloads (`nginx -s reload`)"
                rows.append(r)
                log(f"nginx closes: {r}")
            front.stop()
            t.stop_gate()
            t = start(b, net, front, http2=True)
            r = trial(t, front, 8, NGINX_GOAWAY_RATE, NGINX_GOAWAY_REQUESTS / NGINX_GOAWAY_RATE,
                      0)
            r["what"] = "HTTP/2, keepalive_requests 1000 (a GOAWAY every 1,000 requests)"
            rows.append(r)
            log(f"nginx closes: {r}")
            front.stop()
            t.stop_gate()
        finally:
            b.procs.stop_all()
            # Workers outlive a master that died by SIGKILL: none may stay behind.
            run(["pkill", "-f", front.dir], check=False)
    return {"rows": rows}


def lines(n):
    out = ["| nginx ends the connections | window | emitted | at the collector | lost |"
           " duplicates | error lines | target |",
           "|---|---|---|---|---|---|---|---|"]
    for r in n["rows"]:
        ok = r["lost"] == 0 and r["duplicates"] == 0
        out.append(f"| {r['what']} | {r['window']} | {r['emitted']:,} | {r['received']:,} |"
                   f" {r['lost']:,} | {r['duplicates']} | {r['errors']} |"
                   f" 0 lost, 0 twice: {verdict(ok)} |")
    out += ["", "Emitted: the probe's COUNTERS; at the collector: devgate's record, behind nginx"
            " (Debian's, with a master process so that a reload is nginx's own). Lost = emitted -"
            " at the collector, read 2 s after the traffic ends; duplicates: bodies the record holds"
            " more than once (each body carries its own `ts`)."]
    return out
