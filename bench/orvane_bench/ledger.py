"""Ledger: every record the probe emitted ends delivered, failed or abandoned, and every record
the kernel refused is reported, checked against the probe's own map."""
import re
import signal
import time

from .common import PORT, field, log, namespaces, verdict, wait_for_line
from .trial import (PACKET_DROPPED, PACKET_EMITTED, SECURITY_DROPPED, SECURITY_EMITTED,
                    Trial)

LEDGER_HOLD_MS = 20
LEDGER_WINDOW = 4
LEDGER_SECONDS = 4
LEDGER_STOP_MS = 1000
LEDGER_OVERLOADS = (2, 10)
LEDGER_METRICS = "127.0.0.1:19466"


def outcomes(t):
    """The sensor's requests ended so far, by outcome (orvane_requests_total)."""
    return {m.group(1): int(m.group(2)) for m in re.finditer(
        r'^orvane_requests_total\{outcome="(\w+)"\} (\d+)$', t.metrics(), re.M)}


def row(b, overload, sensor_bin):
    capacity = LEDGER_WINDOW * 1000 // LEDGER_HOLD_MS
    with namespaces(b.procs) as net:
        t = Trial(b, net, f"ledger-{overload}", record=False)
        t.start_gate(["--hold-ms", str(LEDGER_HOLD_MS)])
        sensor = t.start_sensor(
            ["--ports", str(PORT), "--batch-size", "10", "--flush-interval-ms", "100",
             "--max-in-flight", str(LEDGER_WINDOW), "--stop-timeout-ms", str(LEDGER_STOP_MS)],
            binary=sensor_bin, metrics=LEDGER_METRICS)
        held = t.hold_counters()
        rate = capacity * overload
        t.send(rate, LEDGER_SECONDS)

        # Nothing ends while the collector is paused: two equal readings make it exact.
        t.gate.send_signal(signal.SIGSTOP)
        before, last = None, None
        for _ in range(20):
            time.sleep(0.3)
            now = outcomes(t)
            if now and now == last:
                before = now
                break
            last = now
        if before is None:
            raise RuntimeError("the sensor's request count did not settle")
        sensor.send_signal(signal.SIGTERM)
        try:
            wait_for_line(t.out, "stopping the sensor", 5)
        except RuntimeError:
            pass  # a sensor that does not say so still stops
        t.gate.send_signal(signal.SIGCONT)
        sensor.wait(timeout=LEDGER_STOP_MS / 1000 + 30)

        c = held.read()
        stopped = t.lines("sensor stopped")[-1]
        reported = sum((field(l, "packet") or 0) + (field(l, "security") or 0)
                       for l in t.lines("records lost in the kernel rings"))
        delivered_before = before.get("sent", 0) + before.get("blocked", 0)
        r = {
            "overload": overload, "rate": rate,
            "emitted": c[PACKET_EMITTED] + c[SECURITY_EMITTED],
            "refused": c[PACKET_DROPPED] + c[SECURITY_DROPPED],
            "delivered": delivered_before + field(stopped, "delivered"),
            "failed": sum(before.values()) - delivered_before + (field(stopped, "failed") or 0),
            "abandoned": field(stopped, "abandoned"), "reported": reported,
        }
    r["unaccounted"] = r["emitted"] - r["delivered"] - r["failed"] - r["abandoned"]
    r["unreported"] = r["refused"] - r["reported"]
    log(f"ledger at {overload}x ({rate} pps): {r}")
    return r


def measure(b, sensor_bin=None, overloads=LEDGER_OVERLOADS):
    """A collector LEDGER_HOLD_MS away with LEDGER_WINDOW requests in flight takes about
    LEDGER_WINDOW / hold events/s; UDP arrives at `overload` times that for LEDGER_SECONDS, then
    the collector pauses, the requests ended so far are read from the metrics, and SIGTERM stops
    the sensor with a LEDGER_STOP_MS deadline while the collector answers again. The probe's map
    is held open from the start, so it can be read once the sensor has ended."""
    return {"rows": [row(b, overload, sensor_bin) for overload in overloads],
            "capacity": LEDGER_WINDOW * 1000 // LEDGER_HOLD_MS}


def lines(g):
    out = [
        f"A collector {LEDGER_HOLD_MS} ms away with `--max-in-flight {LEDGER_WINDOW}` takes about"
        f" {g['capacity']:,} events/s; UDP arrives at 2x and 10x that for {LEDGER_SECONDS} s,"
        f" then SIGTERM with `--stop-timeout-ms {LEDGER_STOP_MS}`. Emitted and refused: the"
        " probe's COUNTERS, read by the bench; the rest: the sensor's metrics before the stop"
        " and its stop and loss lines. Both differences must be 0.",
        "",
        "| Overload | Emitted | Delivered | Failed | Abandoned | Emitted − (delivered + failed"
        " + abandoned) | Refused | Reported | Refused − reported | |",
        "|---|---|---|---|---|---|---|---|---|---|",
    ]
    for r in g["rows"]:
        ok = r["unaccounted"] == 0 and r["unreported"] == 0
        out.append(
            f"| {r['overload']}x ({r['rate']:,} pps) | {r['emitted']:,} | {r['delivered']:,} |"
            f" {r['failed']:,} | {r['abandoned']:,} | {r['unaccounted']} | {r['refused']:,} |"
            f" {r['reported']:,} | {r['unreported']} | {verdict(ok)} |")
    return out
