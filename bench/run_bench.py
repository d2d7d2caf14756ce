#!/usr/bin/env python3
"""Runs every benchmark of the sensor and writes bench/results.md (make bench; needs root).

Each figure is the median of several runs with its spread (min..max), and each speed is set
against its limit measured in the same run on the same machine. Kernel figures run in two
network namespaces made here (198.18.0.0/15 addresses, a veth pair) and removed at the end,
also on failure; the collector listens on loopback. Every traffic loop is bounded in count
and time. Each section of the report is a module of bench/orvane_bench/; a flag below runs one
alone and prints its table.

  bench/run_bench.py [--build DIR] [--out FILE] [--quick] [--distance HOLD:N:h1|h2 ...]
                     [--ledger] [--window] [--nginx] [--endpoint] [--zoo [MODEL] ...]
                     [--attack] [--forged] [--restarts] [--sensor PATH]
"""
import argparse
import os
import signal
import sys
import tempfile
import time

from orvane_bench import (attack, capture, delivery, distance, encode_sign, endpoint, forged,
                          kernel, ledger, nginx_closes, report, restarts, window, zoo)
from orvane_bench.common import Bench, Processes


def parse():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--out", default=os.path.join(os.path.dirname(__file__), "results.md"))
    ap.add_argument("--quick", action="store_true", help="fewer and shorter runs, for trying")
    ap.add_argument("--distance", metavar="HOLD:N:h1|h2", nargs="+",
                    help="only these cells of the distance table, printed, for trying")
    ap.add_argument("--ledger", action="store_true",
                    help="only the ledger rows, printed, for trying")
    ap.add_argument("--window", action="store_true",
                    help="only the adaptive window and outage rows, printed, for trying")
    ap.add_argument("--nginx", action="store_true",
                    help="only the rows of nginx ending connections, printed, for trying")
    ap.add_argument("--endpoint", action="store_true",
                    help="only the rows of clients holding the metrics endpoint, printed")
    ap.add_argument("--zoo", nargs="?", const="", metavar="MODEL",
                    help="only the collector models (those whose name holds MODEL) against fixed"
                    " and adaptive windows, printed")
    ap.add_argument("--zoo-windows", nargs="+", metavar="MODE:CEILING",
                    help="with --zoo: only these windows, e.g. adaptive:256")
    ap.add_argument("--zoo-transports", nargs="+", choices=zoo.ZOO_TRANSPORTS,
                    help="with --zoo: only these transports (default: both)")
    ap.add_argument("--zoo-rate", type=int, metavar="PPS",
                    help="with --zoo: this rate for every model instead of its own")
    ap.add_argument("--zoo-seconds", type=int, metavar="S",
                    help="with --zoo: this long for every model instead of its own")
    ap.add_argument("--attack", action="store_true",
                    help="only the under-attack rows, printed, for trying")
    ap.add_argument("--forged", action="store_true",
                    help="only the under-attack rows of forged sources, printed, for trying")
    ap.add_argument("--sensor", help="with --ledger or --restarts: this sensor binary instead of"
                    " the build's, to compare builds")
    ap.add_argument("--restarts", action="store_true",
                    help="only the restart rows (hand-over, kill -9, the interface, ring costs),"
                    " printed")
    return ap.parse_args()


def only(args, b):
    """The lines of the one section the command line asks for, or None for the whole report."""
    if args.distance:
        cells = []
        for cell in args.distance:
            hold, n, transport = cell.split(":")
            cells += distance.measure(b, [int(hold)], [int(n)], [transport])["cells"]
        return distance.lines({"cells": cells, "backlog_seconds": distance.BACKLOG_SECONDS,
                               "loss_seconds": distance.LOSS_SECONDS})
    if args.window:
        return window.lines(window.measure(b))
    if args.nginx:
        return nginx_closes.lines(nginx_closes.measure(b))
    if args.endpoint:
        return endpoint.lines(endpoint.measure(b))
    if args.zoo is not None:
        models = [m for m in zoo.ZOO_MODELS if args.zoo in m[0]]
        outages = [r for r in zoo.OUTAGE_ROWS if args.zoo in r[0]]
        modes = ([(m, int(c)) for m, c in (w.split(":") for w in args.zoo_windows)]
                 if args.zoo_windows else zoo.ZOO_MODES)
        transports = tuple(args.zoo_transports or zoo.ZOO_TRANSPORTS)
        return zoo.lines(zoo.measure(b, models, modes, outages, transports, args.zoo_rate,
                                     args.zoo_seconds))
    if args.forged:
        return forged.lines(forged.measure(b))
    if args.attack:
        return attack.lines(attack.measure(b, 1 if b.quick else 3))
    if args.ledger:
        return ledger.lines(ledger.measure(b, args.sensor))
    if args.restarts:
        rs = restarts.measure(b, args.sensor)
        return restarts.other_lines(rs) if args.sensor else restarts.lines(rs)
    return None


def everything(b):
    """Every section, in the report's order."""
    quick = b.quick
    d = delivery.measure(b, 3 if quick else 7, 2 if quick else 3)
    e = encode_sign.measure(b, 3 if quick else 9)
    c = capture.measure(b, 3 if quick else 5, 300_000 if quick else 1_000_000)
    c["ipv6"] = capture.measure(b, 3 if quick else 5, 300_000 if quick else 1_000_000, "ipv6")
    k = kernel.measure(b, 1 if quick else 3, kernel.trial_seconds(quick), 5 if quick else 15,
                       kernel.idle_seconds(quick))
    t = distance.measure(b)
    g = ledger.measure(b)
    w = window.measure(b)
    n = nginx_closes.measure(b)
    z = zoo.measure(b)
    a = attack.measure(b, 1 if quick else 3)
    ep = endpoint.measure(b)
    rs = restarts.measure(b)
    return d, e, c, k, t, g, w, n, z, a, ep, rs


def main():
    args = parse()
    if os.geteuid() != 0:
        print("make bench needs root (namespaces, XDP)", file=sys.stderr)
        return 1
    build = os.path.abspath(args.build)
    command = "make bench" + ("  (bench/run_bench.py --quick)" if args.quick else "")

    # Turn SIGTERM into an exception so the namespaces are removed on the way out.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    machine = report.machine_line()
    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="orvane-bench-") as tmp:
        b = Bench(build, tmp, Processes(), args.quick)
        try:
            lines = only(args, b)
            if lines is None:
                results = everything(b)
        finally:
            b.procs.stop_all()
    if lines is not None:
        print("\n".join(lines))
        return 0
    report.write_report(args.out, command, machine, *results, time.monotonic() - started)
    print(open(args.out).read())
    return 0


if __name__ == "__main__":
    sys.exit(main())
