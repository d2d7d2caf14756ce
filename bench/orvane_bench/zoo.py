"""Collectors that push back (the zoo of collector models), against fixed and adaptive windows,
over HTTP and HTTPS; and the whole sensor holding events through a collector that turns requests
away or hangs."""
import os
import signal
import time

from .common import PORT, log, make_certificates, namespaces, read_time_record, verdict
from .trial import Trial, made

ZOO_HOLD_MS = 20
ZOO_MODES = (("fixed", 16), ("fixed", 64), ("fixed", 256), ("adaptive", 256))
ZOO_TRANSPORTS = ("http", "https")
ZOO_PORT = 8445
# (name, devgate's arguments, pps, seconds): each rate below what the model can take at its
# best, so that a well-chosen window loses nothing.
ZOO_MODELS = (
    ("16 workers, one kept-alive connection each", ["--threads", "16"], 600, 8),
    ("16 workers behind an accepting queue", ["--serve", "16"], 600, 8),
    ("a 429 on every 10th request", ["--too-many-every", "10"], 2000, 6),
    ("20 ms, then 200 ms for 5 s, then 20 ms", ["--hold-from", "3:200", "--hold-from", "8:20"],
     600, 12),
    ("open, 20 ms", [], 2000, 6),
)
OUTAGE_ROWS = (
    # (what, devgate's arguments, pps, seconds, (stop at s, continue at s) or None)
    ("collector starting: 503 for its first 4 s", ["--unavailable-ms", "4000"], 1000, 6, None),
    ("collector hung (SIGSTOP) for 10 s", [], 300, 20, (5, 15)),
)


def start(b, net, name, gate_args, sensor_args, tls, times=False):
    """A trial of the zoo: devgate on ZOO_PORT, over TLS with the zoo's certificates or not."""
    d = b.path("zoo")
    if not os.path.exists(d):
        os.makedirs(d)
        make_certificates(d)
    t = Trial(b, net, f"{name}{len(os.listdir(d))}", times=times, dir=d)
    t.start_gate(gate_args, f"127.0.0.1:{ZOO_PORT}", tls=d if tls else None)
    t.start_sensor((["--gate-ca-file", f"{d}/ca.pem"] if tls else []) +
                   ["--ports", str(PORT)] + sensor_args)
    return t


def ended(t, c0, c1):
    """What the probe made against what the collector recorded once and more than once, and the
    sensor's failure lines."""
    bodies = t.bodies()
    emitted = made(c0, c1)
    return {"emitted": emitted, "received": len(set(bodies)),
            "duplicates": len(bodies) - len(set(bodies)), "lost": emitted - len(set(bodies)),
            "failed": len(t.lines(" ERROR "))}


def model_trial(b, net, model, gate_args, mode, ceiling, rate, seconds, transport="https"):
    """One model against one window over `transport`: what the probe emitted, what the collector
    recorded (once and more than once), the sensor's failure lines, the delivered rate."""
    t = start(b, net, "", ["--hold-ms", str(ZOO_HOLD_MS)] + gate_args,
              ["--max-in-flight", str(ceiling), "--in-flight-mode", mode,
               "--batch-size", "64", "--flush-interval-ms", "50"], transport == "https",
              times=True)
    c0 = t.counters()
    t.send(rate, seconds)
    time.sleep(6)  # what is still in flight or waits at the collector ends, by its time limit
    c1 = t.counters()
    t.stop_sensor(signal.SIGTERM)
    t.stop_gate()
    r = ended(t, c0, c1)
    arrivals = [a for a, _ in read_time_record(t.times)]
    return {"model": model, "transport": transport, "mode": mode, "ceiling": ceiling, **r,
            "per_s": r["received"] / seconds if arrivals else 0.0}


def outage_trial(b, net, what, gate_args, rate, seconds, stop):
    """The whole sensor with --outage-hold 20000 and a window of 8 against a collector that
    turns requests away or hangs: emitted, received once and more, lost, failure lines."""
    t = start(b, net, "outage", gate_args,
              ["--max-in-flight", "8", "--outage-hold", "20000", "--batch-size", "64",
               "--flush-interval-ms", "50"], tls=True)
    c0 = t.counters()
    t0 = time.monotonic()
    state = {"stopped": False, "continued": False}

    def during():
        if stop is None:
            return
        now = time.monotonic() - t0
        if not state["stopped"] and now >= stop[0]:
            os.kill(t.gate.pid, signal.SIGSTOP)
            state["stopped"] = True
        elif state["stopped"] and not state["continued"] and now >= stop[1]:
            os.kill(t.gate.pid, signal.SIGCONT)
            state["continued"] = True

    t.send(rate, seconds, during)
    if state["stopped"] and not state["continued"]:
        os.kill(t.gate.pid, signal.SIGCONT)
    time.sleep(8)  # the held events go out
    c1 = t.counters()
    t.stop_sensor(signal.SIGTERM)
    t.stop_gate()
    return {"what": what, **ended(t, c0, c1)}


def measure(b, models=ZOO_MODELS, modes=ZOO_MODES, outages=OUTAGE_ROWS,
            transports=ZOO_TRANSPORTS, rate=None, seconds=None):
    """`rate` and `seconds`, when given, replace each model's own."""
    rows = []
    outage_rows = []
    with namespaces(b.procs) as net:
        for transport in transports:
            for model, gate_args, model_rate, model_seconds in models:
                for mode, ceiling in modes:
                    r = model_trial(b, net, model, gate_args, mode, ceiling, rate or model_rate,
                                    seconds or model_seconds, transport)
                    r["rate"] = rate or model_rate
                    log(f"zoo: {r}")
                    rows.append(r)
        for what, gate_args, row_rate, row_seconds, stop in outages:
            r = outage_trial(b, net, what, gate_args, row_rate, row_seconds, stop)
            r["rate"], r["seconds"] = row_rate, row_seconds
            log(f"outage: {r}")
            outage_rows.append(r)
    return {"rows": rows, "outages": outage_rows}


def lines(z):
    out = []
    for transport in ZOO_TRANSPORTS:
        rows = [r for r in z["rows"] if r.get("transport", "https") == transport]
        if rows:
            out += table(transport, rows) + [""]
    out += ["Lost = the records the probe made (its COUNTERS, taken by the rings or not) -"
            " distinct bodies in"
            " devgate's record, read 6 s after the traffic ends; failed lines: the sensor's"
            " ERROR lines; delivered/s: distinct bodies / seconds of traffic. Target: adaptive"
            " (ceiling 256) delivers at least 0.9 of the best fixed window and loses or fails at"
            " most 2 more, over HTTP and over HTTPS."]
    if z.get("outages"):
        out += ["", "| collector, HTTPS, whole sensor, `--outage-hold 20000`, window 8 | events |"
                " at the collector | lost | failed lines | duplicates |",
                "|---|---|---|---|---|---|"]
        for r in z["outages"]:
            out.append(f"| {r['what']} ({r['rate']:,} pps for {r['seconds']} s) |"
                       f" {r['emitted']:,} | {r['received']:,} | {r['lost']:,} | {r['failed']} |"
                       f" {r['duplicates']} |")
        out += ["", "Lost and failed lines as above, read 8 s after the traffic ends."]
    return out


def table(transport, zoo_rows):
    out = [f"| collector ({transport.upper()}, 20 ms) | window | delivered/s | lost |"
           " failed lines | duplicates | adaptive against the best fixed |",
           "|---|---|---|---|---|---|---|"]
    by_model = {}
    for r in zoo_rows:
        by_model.setdefault(r["model"], []).append(r)
    for model, rows in by_model.items():
        fixed = [r for r in rows if r["mode"] == "fixed"]
        best = max(fixed, key=lambda r: (r["received"], -r["lost"])) if fixed else None
        for r in rows:
            judged = ""
            if r["mode"] == "adaptive" and best:
                ok = (r["received"] >= 0.9 * best["received"] and
                      r["lost"] <= best["lost"] + 2 and r["failed"] <= best["failed"] + 2 and
                      r["duplicates"] == 0)
                judged = (f"{r['received'] / max(best['received'], 1):.2f} of fixed"
                          f" {best['ceiling']}: {verdict(ok)}")
            window = f"{r['mode']} {r['ceiling']}"
            out.append(f"| {model} ({r['rate']:,} pps) | {window} | {r['per_s']:,.0f} |"
                       f" {r['lost']:,} | {r['failed']} | {r['duplicates']} | {judged} |")
    return out
