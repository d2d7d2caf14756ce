"""Distance: the collector holds each answer (a stand-in for a round trip; this kernel has no
netem) and the sensor keeps up to N requests in flight, over plain HTTP/1.1 or over TLS with
HTTP/2 through nginx."""
import time

from .common import LineCounter, log, namespaces, verdict
from .front import NginxFront, trusting
from .trial import PACKET_DROPPED, PACKET_EMITTED, Trial

HOLDS_MS = (0, 5, 20)
WINDOWS = (1, 8, 64)
TRANSPORTS = ("h1", "h2")
BACKLOG_RATE = 12_000  # pps: above what any cell delivers, so the sensor works from a backlog
BACKLOG_SECONDS = 3
LOSS_RATE = 1_000
LOSS_SECONDS = 4
FRONT_PORT = 8443  # inside the sensor's namespace, where nothing else listens


class Cell:
    """The collector holding each answer `hold_ms`, and nginx in front of it."""

    def __init__(self, b, net, front, hold_ms):
        self.trial = Trial(b, net, f"distance-{hold_ms}", dir=front.dir)
        self.trial.start_gate(["--hold-ms", str(hold_ms)])
        self.front = front
        front.start(self.trial.url[len("http://"):], http2=True,
                    keepalive_requests=10000000, keepalive_timeout="600s")

    def start_sensor(self, transport, window):
        t = self.trial
        if transport == "h1":
            return t.start_sensor(["--max-in-flight", str(window)])
        return t.start_sensor(["--max-in-flight", str(window)], url=self.front.url,
                              wrap=trusting(self.front.dir))

    def backlog(self, transport, window, seconds):
        """Events/s delivered while more arrive than the sensor can send: the slope of the
        collector's record after the first 0.5 s (connections set up, backlog built)."""
        t = self.trial
        self.start_sensor(transport, window)
        lines = LineCounter(t.record)
        lines.count()
        c0 = t.counters()
        samples = []
        t0 = time.monotonic()
        t.send(BACKLOG_RATE, seconds, lambda: samples.append((time.monotonic() - t0,
                                                               lines.count())))
        c1 = t.counters()
        t.stop_sensor()
        lines.close()
        steady = [s for s in samples if s[0] >= 0.5]
        if len(steady) < 2:
            raise RuntimeError("too few samples of the backlog")
        (ta, na), (tb, nb) = steady[0], steady[-1]
        # Without drops at the rings the sensor kept up: the figure is then only a lower bound.
        return {"events_per_s": (nb - na) / (tb - ta),
                "backlog": c1[PACKET_DROPPED] > c0[PACKET_DROPPED]}

    def loss(self, transport, window, rate, seconds):
        """Share of the records the probe saw at `rate` that the kernel rings dropped."""
        t = self.trial
        self.start_sensor(transport, window)
        c0 = t.counters()
        t.send(rate, seconds)
        time.sleep(0.2)  # the last datagrams reach the probe
        c1 = t.counters()
        t.stop_sensor()
        emitted = c1[PACKET_EMITTED] - c0[PACKET_EMITTED]
        dropped = c1[PACKET_DROPPED] - c0[PACKET_DROPPED]
        return dropped / (emitted + dropped) if emitted + dropped else 0.0

    def stop(self):
        self.front.stop()
        self.trial.stop_gate()


def measure(b, holds=HOLDS_MS, windows=WINDOWS, transports=TRANSPORTS,
            backlog_seconds=BACKLOG_SECONDS, loss_seconds=LOSS_SECONDS):
    cells = []
    with namespaces(b.procs) as net:
        front = NginxFront(b.procs, net, b.path("distance"), FRONT_PORT)
        for hold in holds:
            cell = Cell(b, net, front, hold)
            for transport in transports:
                for window in windows:
                    r = cell.backlog(transport, window, backlog_seconds)
                    loss = cell.loss(transport, window, LOSS_RATE, loss_seconds)
                    cells.append({"hold": hold, "window": window, "transport": transport,
                                  "events_per_s": r["events_per_s"], "backlog": r["backlog"],
                                  "loss": loss})
                    log(f"distance: hold {hold} ms, N={window}, {transport}: "
                        f"{r['events_per_s']:,.0f} ev/s"
                        f"{'' if r['backlog'] else ' (kept up)'}, loss {loss:.3f}")
            cell.stop()
    return {"cells": cells, "backlog_seconds": backlog_seconds, "loss_seconds": loss_seconds}


def lines(t):
    """The distance table in markdown, with the targets beside the figures."""
    out = [
        f"Delivered: events/s recorded by the collector while UDP arrived at {BACKLOG_RATE:,}"
        f" packets/s ({t['backlog_seconds']} s, the first 0.5 s left out); \"≥\" where the"
        f" rings dropped nothing, so the sensor kept up and the figure is only a lower bound."
        f" Loss: records dropped at the kernel rings at {LOSS_RATE:,} packets/s for"
        f" {t['loss_seconds']} s. One run per cell, a fresh sensor for each figure.",
        "",
        "| Hold | N | HTTP/1.1: delivered | HTTP/1.1: loss | HTTP/2 over TLS (nginx): delivered"
        " | HTTP/2: loss | Target | |",
        "|---|---|---|---|---|---|---|---|",
    ]
    by = {(c["hold"], c["window"], c["transport"]): c for c in t["cells"]}
    for hold in sorted({c["hold"] for c in t["cells"]}):
        for window in sorted({c["window"] for c in t["cells"]}):
            if not any((hold, window, x) in by for x in TRANSPORTS):
                continue
            row = [f"{hold} ms", str(window)]
            got = []
            for transport in TRANSPORTS:
                c = by.get((hold, window, transport))
                if c is None:
                    row += ["", ""]
                    continue
                got.append(c)
                row.append(f"{'' if c['backlog'] else '≥ '}{c['events_per_s']:,.0f}/s")
                row.append(f"{c['loss']:.3f}")
            if hold == 20 and window == 64:
                ok = all(c["events_per_s"] >= 2000 and c["loss"] == 0 for c in got)
                row += [f"≥ 2,000/s and 0 loss at {LOSS_RATE:,} pps", verdict(ok)]
            else:
                row += ["—", ""]
            out.append("| " + " | ".join(row) + " |")
    return out
