"""The adaptive window and an outage held through."""
import re
import signal
import statistics
import time

from .common import (PORT, field, log, log_wall_us, namespaces, read_time_record, verdict,
                     wait_for_line)
from .trial import PACKET_DROPPED, PACKET_EMITTED, SECURITY_DROPPED, SECURITY_EMITTED, Trial

WINDOW_HOLD_MS = 20
WINDOW_SERVE = 16
WINDOW_CEILING = 256
WINDOW_RATE = 3000  # pps: far above 16 / 20 ms, so the sensor always has a backlog
WINDOW_SECONDS = 8
WINDOW_SKIP = 3  # seconds of growth left out of the steady figures
RAMP_CEILING = 64
OUTAGE_RATE = 500
OUTAGE_DOWN = 10
OUTAGE_HOLD = 20_000
OUTAGE_LISTEN = "127.0.0.1:18099"
WINDOW_METRICS = "127.0.0.1:19467"


def start(t, gate_args, sensor_args, listen="127.0.0.1:0"):
    t.start_gate(gate_args, listen)
    return t.start_sensor(["--ports", str(PORT)] + sensor_args, metrics=WINDOW_METRICS)


def steady(b, net, mode):
    """Against a collector 20 ms away that serves 16 at once: delivery, the window it keeps,
    request times and time-outs, with a backlog all along."""
    t = Trial(b, net, f"steady-{mode}", record=False, times=True)
    start(t, ["--hold-ms", str(WINDOW_HOLD_MS), "--serve", str(WINDOW_SERVE)],
          ["--max-in-flight", str(WINDOW_CEILING), "--in-flight-mode", mode,
           "--batch-size", "64", "--flush-interval-ms", "50"])
    t0 = time.monotonic()
    windows = []

    def during():
        if time.monotonic() - t0 >= WINDOW_SKIP:
            w = t.metric("orvane_requests_window", check=False)
            if w is not None:
                windows.append(w)

    t.send(WINDOW_RATE, WINDOW_SECONDS, during)
    t.stop()
    record = read_time_record(t.times)
    if len(record) < 2:
        raise RuntimeError("the collector answered nothing")
    begin = record[0][0] + WINDOW_SKIP * 1_000_000
    kept = [r for r in record if r[0] >= begin]
    span = (kept[-1][0] - kept[0][0]) / 1e6 if len(kept) > 1 else 0
    took = sorted(r[1] for r in kept)
    timed_out = len(t.lines("ERROR OrvaneGate unreachable"))
    return {"mode": mode, "events_per_s": (len(kept) - 1) / span if span else 0.0,
            "limit": WINDOW_SERVE * 1000 / WINDOW_HOLD_MS,
            "window": statistics.median(windows) if windows else 0,
            "median_ms": took[len(took) // 2] / 1000 if took else 0, "timed_out": timed_out}


def ramp(b, net):
    """Round trips from a burst's first event until delivery reaches 0.9 of 64 / RTT."""
    t = Trial(b, net, "ramp", record=False, times=True)
    start(t, ["--hold-ms", str(WINDOW_HOLD_MS)],
          ["--max-in-flight", str(RAMP_CEILING), "--in-flight-mode", "adaptive",
           "--batch-size", "64", "--flush-interval-ms", "50"])
    t.send(20_000, 1)  # a burst: the channel and the rings fill at once
    time.sleep(1.5)
    t.stop()
    record = read_time_record(t.times)
    if not record:
        raise RuntimeError("the collector answered nothing")
    rtt = WINDOW_HOLD_MS * 1000
    target = 0.9 * RAMP_CEILING
    first = record[0][0]
    arrivals = [r[0] for r in record]
    # The first round trip (a sliding window of one RTT) whose arrivals reach the target.
    j = 0
    for i, a in enumerate(arrivals):
        while arrivals[j] < a - rtt:
            j += 1
        if i - j + 1 >= target:
            return {"round_trips": (a - first) / rtt, "reached": True}
    return {"round_trips": (arrivals[-1] - first) / rtt, "reached": False}


def outage(b, net):
    """The collector down for OUTAGE_DOWN s while OUTAGE_RATE events/s arrive, hold 20,000."""
    t = Trial(b, net, "outage", times=True)
    sensor = start(t, [], ["--outage-hold", str(OUTAGE_HOLD), "--max-in-flight", "8",
                           "--batch-size", "10", "--flush-interval-ms", "100"], OUTAGE_LISTEN)
    held = t.hold_counters()
    seconds = OUTAGE_DOWN + 10
    t0 = time.monotonic()
    state = {"down": None, "up": None}

    def during():
        now = time.monotonic() - t0
        if state["down"] is None and now >= 5:
            state["down"] = time.monotonic()  # before: the sensor may see it die at once
            t.stop_gate()
        elif state["up"] is None and state["down"] and now >= 5 + OUTAGE_DOWN:
            t.start_gate([], OUTAGE_LISTEN)
            state["up"] = time.monotonic()

    t.send(OUTAGE_RATE, seconds, during)
    wait_for_line(t.out, "OrvaneGate answers again", 60)
    with open(t.out) as f:
        text = f.read()
    m = re.search(r"^(\S+)Z +INFO OrvaneGate answers again", text, re.M)
    time.sleep(1)
    sensor.send_signal(signal.SIGTERM)
    sensor.wait(timeout=30)
    c = held.read()
    t.stop_gate()
    bodies = t.bodies()
    emitted = c[PACKET_EMITTED] + c[SECURITY_EMITTED]
    lines = text.splitlines()
    warn = next(i for i, l in enumerate(lines) if "holding events until it answers" in l)
    info = next(i for i, l in enumerate(lines) if "OrvaneGate answers again" in l)
    # From the collector's return to the line that says the held events have gone out.
    up_wall = time.time() - (time.monotonic() - state["up"])
    down_wall = up_wall - (state["up"] - state["down"])
    back = log_wall_us(m.group(0)) / 1e6 - up_wall
    # The outage proper: from the collector's stop to its return.
    stamps = (log_wall_us(l) for l in lines)
    during = [us for us in stamps if us is not None and down_wall <= us / 1e6 <= up_wall]
    return {"emitted": emitted, "refused": c[PACKET_DROPPED] + c[SECURITY_DROPPED],
            "received": len(bodies), "duplicates": len(bodies) - len(set(bodies)),
            "lost": emitted - len(set(bodies)),
            "seconds_to_deliver_held": back, "lines_during": len(during),
            "lines_to_info": info - warn + 1,
            "held": field(lines[info], "held"), "dropped": field(lines[info], "dropped")}


def measure(b):
    with namespaces(b.procs) as net:
        kept = [steady(b, net, mode) for mode in ("adaptive", "fixed")]
        for r in kept:
            log(f"window {r['mode']}: {r}")
        r = ramp(b, net)
        log(f"window ramp: {r}")
        o = outage(b, net)
        log(f"outage: {o}")
    return {"steady": kept, "ramp": r, "outage": o}


def lines(w):
    a, f = w["steady"]
    ok_a = (a["events_per_s"] >= 0.9 * a["limit"] and a["median_ms"] < 1.5 * WINDOW_HOLD_MS
            and a["timed_out"] == 0)
    out = [
        f"A collector {WINDOW_HOLD_MS} ms away that serves {WINDOW_SERVE} requests at once"
        f" (devgate `--serve {WINDOW_SERVE}`), UDP at {WINDOW_RATE:,} packets/s for"
        f" {WINDOW_SECONDS} s, the first {WINDOW_SKIP} s left out. Request time: the collector's,"
        " from reading a request to answering it, waiting for a worker included.",
        "",
        "| Window | Delivered | Limit 16/RTT | Ratio | Window kept (median) | Median request time"
        " | Timed out | Target | |",
        "|---|---|---|---|---|---|---|---|---|",
    ]
    for r in (a, f):
        adaptive = r["mode"] == "adaptive"
        out.append(
            f"| {'adaptive, ceiling' if adaptive else 'fixed'} {WINDOW_CEILING} |"
            f" {r['events_per_s']:,.0f}/s | {r['limit']:,.0f}/s |"
            f" {r['events_per_s'] / r['limit']:.2f} | {r['window']:.0f} |"
            f" {r['median_ms']:.1f} ms | {r['timed_out']} |"
            + (f" ≥ 0.9, < {1.5 * WINDOW_HOLD_MS:.0f} ms, 0 | {verdict(ok_a)} |" if adaptive
               else " (for comparison) | |"))
    ramp = w["ramp"]
    ok_r = ramp["reached"] and ramp["round_trips"] <= 9
    o = w["outage"]
    out += [
        "",
        f"| Figure | Measured | Target | |",
        "|---|---|---|---|",
        f"| Round trips from a burst's first event to 0.9 of {RAMP_CEILING}/RTT (adaptive,"
        f" ceiling {RAMP_CEILING}, no limit at the collector) | {ramp['round_trips']:.1f}"
        f"{'' if ramp['reached'] else ' (not reached)'} | ≤ 9 | {verdict(ok_r)} |",
        f"| Outage: collector down {OUTAGE_DOWN} s at {OUTAGE_RATE} events/s,"
        f" `--outage-hold {OUTAGE_HOLD:,}`: events lost (emitted {o['emitted']:,}, at the"
        f" collector {o['received']:,}) | {o['lost']} | 0 | {verdict(o['lost'] == 0)} |",
        f"| Outage: duplicates at the collector | {o['duplicates']} | 0 |"
        f" {verdict(o['duplicates'] == 0)} |",
        f"| Outage: seconds from the collector's return until the held events"
        f" ({o['held']:,}) are all delivered | {o['seconds_to_deliver_held']:.2f} s | | |",
        f"| Outage: log lines written while the collector was down | {o['lines_during']} | | |",
        f"| Outage: log lines from the holding Warn to the resuming Info, both included"
        f" | {o['lines_to_info']} | | |",
    ]
    return out
