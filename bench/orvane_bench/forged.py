"""Forged sources: what an attacker who writes any source address into its packets can do to the
limit and the bans (raw frames from tests/frame_sender), each row with COUNTERS exact."""
import os
import re
import subprocess
import time

from .common import (PEER_IF, PORT, SENSOR_ADDR, SENSOR_IF, log, namespaces, run, verdict,
                     wait_for_line)
from .trial import (BANNED_DROPPED, PACKET_DROPPED, PACKET_EMITTED, PACKET_OVER_TOTAL,
                    PACKET_SUPPRESSED, SECURITY_EMITTED, Trial, delta)

FORGED_METRICS = "127.0.0.1:19467"
QUIET_FORGED = [f"198.18.0.{10 + i}" for i in range(10)]
FORGED_PROTECTED = [("default gateway", "198.18.0.254"), ("IPv6 default gateway", "2001:2:0:1::fe"),
                    ("name server", "198.18.0.53"), ("IPv6 name server", "2001:2:0:2::53")]


def frame_sender(build, net, src, dst, port, count, rate, tcp=None, seed=1):
    argv = [f"{build}/frame_sender", PEER_IF, "--src", src, "--dst", dst, "--port",
            str(port), "--count", str(count), "--rate", str(rate), "--seed", str(seed),
            "--seconds", str(max(10, count / max(rate, 1) * 3 + 10))]
    if tcp:
        argv += ["--tcp", tcp]
    return subprocess.Popen(net.in_peer(argv), stdout=subprocess.PIPE, text=True)


def sent_by(senders):
    total = 0
    for p in senders:
        out = p.communicate(timeout=600)[0]
        if p.returncode not in (0, 1) or not (out or "").strip():
            raise RuntimeError("frame_sender failed")
        total += int(out.strip())
    return total


def start(b, net, name, sensor_args, gate_args=()):
    """The trial of one row: a collector and a sensor with its metrics."""
    t = Trial(b, net, f"forged-{name}")
    t.start_gate(gate_args)
    t.start_sensor(["--ports", str(PORT)] + sensor_args, metrics=FORGED_METRICS)
    return t


def count(t, sample):
    v = t.metric(sample)
    return None if v is None else int(v)


def exact(c0, c1, seen, slots=(PACKET_EMITTED, PACKET_DROPPED, PACKET_SUPPRESSED,
                               PACKET_OVER_TOTAL)):
    """Whether every packet the probe saw on the monitored port landed in exactly one slot."""
    d = delta(c0, c1)
    return sum(d[i] for i in slots) == seen, d


def rotation(b, net, src, name):
    t = start(b, net, name, ["--source-rate", "10", "--source-burst", "20", "--max-in-flight",
                             "8"])
    c0 = t.counters()
    began = time.monotonic()
    sent = sent_by([frame_sender(b.build, net, src, "2001:2::1", PORT, 80_000, 10_000)])
    seconds = time.monotonic() - began
    t.settle(at_most=60)
    ok, d = exact(c0, t.counters(), sent)
    by = t.by_source()
    t.stop()
    return {"sent": sent, "seconds": seconds, "events": sum(by.values()), "sources": len(by),
            "suppressed": d[PACKET_SUPPRESSED], "refused": d[PACKET_DROPPED], "exact": ok}


def flood(b, net, name, budget):
    args = ["--source-rate", "10", "--source-burst", "20", "--max-in-flight", "8"]
    if budget:
        args += ["--total-rate", "200", "--total-burst", "400"]
    t = start(b, net, name, args)
    # The quiet sources are known before the flood: one event each.
    sent_by([frame_sender(b.build, net, q, SENSOR_ADDR, PORT, 1, 0) for q in QUIET_FORGED])
    t.settle(at_most=60)
    primed = t.by_source()
    c0 = t.counters()
    began = time.monotonic()
    senders = [frame_sender(b.build, net, "10.0.0.0/15", SENSOR_ADDR, PORT, 125_000, 25_000)]
    senders += [frame_sender(b.build, net, q, SENSOR_ADDR, PORT, 20, 4, seed=i + 2)
                for i, q in enumerate(QUIET_FORGED)]
    sent = sent_by(senders)
    seconds = time.monotonic() - began
    t.settle(at_most=60)
    ok, d = exact(c0, t.counters(), sent)
    by = t.by_source()
    t.stop()
    quiet = sum(by.get(q, 0) - primed.get(q, 0) for q in QUIET_FORGED)
    flooded = sum(n for ip, n in by.items() if ip.startswith("10."))
    return {"sent": sent, "seconds": seconds, "quiet": quiet, "flood": flooded,
            "flood_per_s": flooded / seconds, "over_total": d[PACKET_OVER_TOTAL],
            "suppressed": d[PACKET_SUPPRESSED], "refused": d[PACKET_DROPPED], "exact": ok}


def churn(b, net):
    t = start(b, net, "churn", ["--enforce-block", "--ban-seconds", "600", "--max-in-flight",
                                "16", "--batch-size", "100"], ["--verdict", "block"])
    first = "198.18.0.50"
    sent_by([frame_sender(b.build, net, first, SENSOR_ADDR, PORT, 1, 0)])
    wait_for_line(t.out, re.escape(f"source banned ip={first} "), 10)
    began = time.monotonic()
    sent_by([frame_sender(b.build, net, "10.0.0.0/8", SENSOR_ADDR, PORT, 10_000, 2_000)])
    t.settle(quiet_for=5, at_most=120)
    seconds = time.monotonic() - began
    c0 = t.counters()
    sent_by([frame_sender(b.build, net, first, SENSOR_ADDR, PORT, 5, 0)])
    time.sleep(0.3)
    c1 = t.counters()
    result = {"seconds": seconds, "made": count(t, "orvane_bans_total"),
              "active": count(t, "orvane_bans_active"),
              "refused_full": count(t, 'orvane_bans_refused_total{reason="table full"}'),
              "first_dropped": c1[BANNED_DROPPED] - c0[BANNED_DROPPED],
              "first_events": t.by_source().get(first, 0),
              "full_lines": len(t.lines("the ban table is full"))}
    t.stop()
    return result


def protected(b, net):
    run(["ip", "-n", net.sensor, "route", "replace", "default", "via", "198.18.0.254"])
    run(["ip", "-n", net.sensor, "-6", "route", "replace", "default", "via", "2001:2:0:1::fe",
         "dev", SENSOR_IF, "onlink"])
    os.makedirs(f"/etc/netns/{net.sensor}", exist_ok=True)
    with open(f"/etc/netns/{net.sensor}/resolv.conf", "w") as f:
        f.write("nameserver 198.18.0.53\nnameserver 2001:2:0:2::53\n")
    try:
        t = start(b, net, "protected", ["--enforce-block", "--batch-size", "1"],
                  ["--verdict", "block"])
        c0 = t.counters()
        senders = [frame_sender(b.build, net, a, "2001:2::1" if ":" in a else SENSOR_ADDR, PORT,
                                3, 0)
                   for _, a in FORGED_PROTECTED]
        senders.append(frame_sender(b.build, net, "198.18.0.77", SENSOR_ADDR, PORT, 1, 0))
        sent = sent_by(senders)
        t.settle(at_most=60)
        time.sleep(0.5)
        banned = t.lines("source banned ip=")
        result = {"sent": sent,
                  "protected_bans": sum(1 for l in banned
                                        if any(f"ip={a} " in l for _, a in FORGED_PROTECTED)),
                  "neighbour_bans": sum(1 for l in banned if "ip=198.18.0.77 " in l),
                  "refused": {r: count(t, f'orvane_bans_refused_total{{reason="{r}"}}')
                              for r in ("gateway", "name server")}}
        ok, _ = exact(c0, t.counters(), sent, slots=(PACKET_EMITTED, PACKET_DROPPED,
                                                     BANNED_DROPPED))
        result["exact"] = ok
        t.stop()
        return result
    finally:
        run(["ip", "-n", net.sensor, "route", "del", "default"], check=False)
        run(["ip", "-n", net.sensor, "-6", "route", "del", "default"], check=False)
        run(["rm", "-rf", f"/etc/netns/{net.sensor}"], check=False)


def scans(b, net):
    t = start(b, net, "scans", ["--enforce-block", "--batch-size", "1"],
              ["--block-ip", "198.18.0.2", "--reason", "scan"])
    sent_by([frame_sender(b.build, net, "198.18.0.2", SENSOR_ADDR, PORT, 1, 0)])
    wait_for_line(t.out, re.escape("source banned ip=198.18.0.2 "), 10)
    t.settle(at_most=60)
    c0, requests0 = t.counters(), t.delivered()
    lines0 = len(t.lines(" WARN ")) + len(t.lines(" INFO "))
    sent = sent_by([frame_sender(b.build, net, "198.18.0.2", SENSOR_ADDR, 9999, 2000, 2000,
                                 tcp="FPU")])
    time.sleep(1)
    c1 = t.counters()
    d = delta(c0, c1)
    result = {"sent": sent, "requests": t.delivered() - requests0,
              "security_emitted": d[SECURITY_EMITTED], "banned_dropped": d[BANNED_DROPPED],
              "lines": len(t.lines(" WARN ")) + len(t.lines(" INFO ")) - lines0}
    t.stop()
    return result


def measure(b):
    log("under attack: forged sources")
    with namespaces(b.procs) as net:
        out = {
            "rotation": rotation(b, net, "2001:2::/64", "rotation"),
            "rotation_fixed": rotation(b, net, "2001:2::2", "fixed"),
            "flood_limit": flood(b, net, "flood-limit", False),
            "flood_budget": flood(b, net, "flood-budget", True),
            "churn": churn(b, net),
            "scans": scans(b, net),
            "protected": protected(b, net),
        }
    for k, v in out.items():
        log(f"    {k}: {v}")
    return out


def lines(f):
    def yes(ok):
        return "exact" if ok else "**not exact**"

    r, rf = f["rotation"], f["rotation_fixed"]
    fl, fb = f["flood_limit"], f["flood_budget"]
    ch, sc, pr = f["churn"], f["scans"], f["protected"]
    return [
        "",
        "Forged sources (raw frames from `frame_sender`, tests/support/frame_sender.cpp, any source address), one run each;"
        " COUNTERS read with `bench/probe_counters`, the collector's record as the truth of what"
        " was delivered.",
        "",
        "| Attack | Result | COUNTERS | Target |",
        "|---|---|---|---|",
        f"| one IPv6 attacker rotating the low 64 bits inside one /64, {r['sent']:,} packets in"
        f" {r['seconds']:.1f} s, `--source-rate 10 --source-burst 20` | {r['events']:,} events"
        f" from {r['sources']:,} addresses, {r['suppressed']:,} suppressed (the same flood from one"
        f" fixed address: {rf['events']:,} events) | {yes(r['exact'])} | at most 20 + 10 ×"
        f" seconds {verdict(r['events'] <= 20 + 10 * (r['seconds'] + 1))} |",
        f"| random IPv4 sources from a /15, {fb['sent']:,} packets in {fb['seconds']:.1f} s, ten"
        f" quiet sources known before; `--total-rate 200 --total-burst 400` and the limit |"
        f" quiet {fb['quiet']}/200, flood {fb['flood_per_s']:,.0f} events/s to the collector,"
        f" {fb['over_total']:,} held by the budget, {fb['refused']:,} refused at the rings"
        f" (without the budget: quiet {fl['quiet']}/200, flood {fl['flood_per_s']:,.0f} events/s,"
        f" {fl['refused']:,} refused) | {yes(fb['exact'] and fl['exact'])} | quiet 200/200"
        f" {verdict(fb['quiet'] == 200)}, flood ≤ 200/s + burst"
        f" {verdict(fb['flood'] <= 400 + 200 * (fb['seconds'] + 1))} |",
        f"| a 600 s ban, then 10,000 other sources answered \"block\" ({ch['seconds']:.1f} s) |"
        f" the first ban still in force: {ch['first_dropped']} of 5 later packets dropped,"
        f" {ch['first_events']} events; {ch['made']:,} bans made, {ch['refused_full']:,} refused"
        f" (table full, {ch['full_lines']} line), {ch['active']:,} active | |"
        f" first ban in force {verdict(ch['first_dropped'] == 5 and ch['first_events'] == 1)} |",
        f"| forged packets from the default gateways (IPv4, IPv6) and both name servers, 3 each,"
        f" and one from a neighbour, collector answering \"block\" | {pr['protected_bans']} bans of"
        f" protected addresses, neighbour banned {pr['neighbour_bans']}; refused: gateway"
        f" {pr['refused']['gateway']}, name server {pr['refused']['name server']} |"
        f" {yes(pr['exact'])} | 0 bans {verdict(pr['protected_bans'] == 0)} |",
        f"| a banned source sends {sc['sent']:,} scan probes to an unmonitored port |"
        f" {sc['requests']} requests, {sc['security_emitted']} security records, {sc['lines']}"
        f" log lines | {sc['banned_dropped']:,} dropped in the banned slot | 0 requests"
        f" {verdict(sc['requests'] == 0 and sc['banned_dropped'] == sc['sent'])} |",
    ]
