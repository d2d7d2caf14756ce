"""Under attack: one source floods a monitored port while ten quiet ones send a few SYNs each;
the same with the limit per source, and with the collector's "block" enforced. And the probe's
own cost per packet for both checks, under BPF_PROG_TEST_RUN. The forged sources' rows follow
(forged.py)."""
import json
import os
import subprocess
import threading
import time

from . import forged
from .common import (PEER_IF, PORT, SCRIPTS, SENSOR_ADDR, SENSOR_IF, cpu_ns, fmt, log, log_wall_us,
                     namespaces, run, stats, udp_sender, verdict)
from .trial import (BANNED_DROPPED, PACKET_DROPPED, PACKET_EMITTED, PACKET_SUPPRESSED, Trial,
                    delta)

ATTACK_RATE = 30_000
ATTACK_SECONDS = 5
ATTACK_QUIET = [f"198.18.0.{10 + i}" for i in range(10)]
ATTACK_SYNS = 20
ATTACK_QUIET_PORT = 3000
FLOOD_SOURCE = "198.18.0.2"
TRAFFIC_SCRIPT = os.path.join(SCRIPTS, "send_traffic.py")


def veth_tx_dropped(net):
    r = run(["ip", "-n", net.peer, "-j", "-s", "link", "show", PEER_IF])
    return json.loads(r.stdout)[0]["stats64"]["tx"]["dropped"]


def trial(b, net, name, sensor_args, gate_args):
    t = Trial(b, net, f"attack-{name}")
    t.start_gate(gate_args)
    sensor = t.start_sensor(["--max-in-flight", "8"] + sensor_args)

    time.sleep(1)
    idle0, idle_t0 = cpu_ns(sensor.pid), time.monotonic()
    time.sleep(2)
    idle_rate = (cpu_ns(sensor.pid) - idle0) / (time.monotonic() - idle_t0)
    c0, tx0 = t.counters(), veth_tx_dropped(net)
    # Real-time priority: on a machine busy with the flood, a plain poller is late by ms.
    watcher = subprocess.Popen(["chrt", "-f", "10", f"{b.build}/bench/probe_counters",
                                net.sensor, SENSOR_IF, "--watch",
                                str(BANNED_DROPPED)], stdout=subprocess.PIPE, text=True)
    if watcher.stdout.readline().strip() != "ready":
        raise RuntimeError("the probe's COUNTERS could not be watched")
    rate = ATTACK_SYNS / ATTACK_SECONDS
    quiet = [subprocess.Popen(net.in_peer(
        ["python3", TRAFFIC_SCRIPT, "--from", src, "tcp", SENSOR_ADDR, str(ATTACK_QUIET_PORT),
         str(ATTACK_SYNS), str(rate)]), stdout=subprocess.DEVNULL) for src in ATTACK_QUIET]
    t_start = time.monotonic()
    flood = udp_sender(b.build, net, ATTACK_RATE, ATTACK_RATE * ATTACK_SECONDS,
                       ATTACK_SECONDS + 10)
    first_drop = {}

    def watch():
        line = watcher.stdout.readline().strip()
        if line:
            first_drop["us"] = int(line)
            first_drop["cpu"] = cpu_ns(sensor.pid)
            first_drop["t"] = time.monotonic()

    watch_thread = threading.Thread(target=watch, daemon=True)
    watch_thread.start()
    sent = int(flood.communicate()[0].strip() or 0)
    t_end = time.monotonic()
    cpu_end = cpu_ns(sensor.pid)
    for q in quiet:
        q.wait(timeout=60)
    # Follow the backlog until every emitted record arrived or nothing moves for 3 s.
    t.settle(since=c0)
    c1, tx1 = t.counters(), veth_tx_dropped(net)
    if watcher.poll() is None:
        watcher.kill()
    watcher.wait()
    by_source = t.by_source()
    d = delta(c0, c1)
    result = {
        "name": name, "sent": sent, "seconds": t_end - t_start,
        "quiet": sum(by_source.get(src, 0) for src in ATTACK_QUIET),
        "flood_delivered": by_source.get(FLOOD_SOURCE, 0),
        "requests": t.delivered(),
        "emitted": d[PACKET_EMITTED], "refused": d[PACKET_DROPPED],
        "suppressed": d[PACKET_SUPPRESSED], "banned_dropped": d[BANNED_DROPPED],
        # Packets that reached the probe on the monitored ports: the flood and the quiet SYNs,
        # less what the peer's veth dropped before the sensor's side (a full backlog).
        "seen": sent + ATTACK_SYNS * len(ATTACK_QUIET) - (tx1 - tx0),
        "veth_dropped": tx1 - tx0,
    }
    if "us" in first_drop:
        verdicts = t.lines(f"OrvaneGate verdict ip={FLOOD_SOURCE} ")
        bans = t.lines(f"source banned ip={FLOOD_SOURCE} ")
        verdict_us = log_wall_us(verdicts[0]) if verdicts else None
        if verdict_us is not None:
            result["verdict_to_drop_ms"] = (first_drop["us"] - verdict_us) / 1000
            if bans:
                result["verdict_to_ban_line_ms"] = (log_wall_us(bans[0]) - verdict_us) / 1000
        banned_s = t_end - first_drop["t"]
        if banned_s > 0.5:
            busy = (cpu_end - first_drop["cpu"]) / banned_s
            result["banned_cpu_pct"] = max(0.0, busy - idle_rate) / 1e7
    t.stop()
    return result


def xdp_cost(build):
    r = run([f"{build}/bench/xdp_cost", f"{build}/orvane-ebpf.o",
             f"{build}/bench/orvane-ebpf-baseline.o", "1000000"])
    return json.loads(r.stdout)


def measure(b, runs):
    log("under attack: one flooding source, ten quiet ones")
    with namespaces(b.procs) as net:
        for src in ATTACK_QUIET:
            run(["ip", "-n", net.peer, "addr", "add", f"{src}/24", "dev", PEER_IF])
        out = {"plain": [], "limit": [], "block": []}
        for _ in range(runs):
            out["plain"].append(trial(b, net, "plain", [], []))
            out["limit"].append(trial(b, net, "limit",
                                      ["--source-rate", "10", "--source-burst", "20"], []))
            out["block"].append(trial(
                b, net, "block",
                ["--source-rate", "10", "--source-burst", "20", "--enforce-block"],
                ["--block-ip", FLOOD_SOURCE]))
            for k in out:
                r = out[k][-1]
                log(f"    {k}: quiet {r['quiet']}/200, flood delivered {r['flood_delivered']},"
                    f" requests {r['requests']}, emitted {r['emitted']} suppressed"
                    f" {r['suppressed']} refused {r['refused']} banned {r['banned_dropped']}"
                    f" seen {r['seen']}")
    out["xdp"] = [xdp_cost(b.build) for _ in range(runs)]
    out["forged"] = forged.measure(b)
    return out


def lines(a):
    def col(rows, key):
        values = [r[key] for r in rows if key in r]
        return stats(values) if values else {"n": 0}

    out = [
        f"One source floods UDP to port {PORT} at {ATTACK_RATE:,} packets/s for {ATTACK_SECONDS} s"
        f" (bench/udp_sender) while ten others each send {ATTACK_SYNS} TCP SYNs to port"
        f" {ATTACK_QUIET_PORT} over the same time; `--max-in-flight 8`, devgate on loopback."
        f" Limit: `--source-rate 10 --source-burst 20`. Block: the same and `--enforce-block`,"
        f" devgate answering \"block\" for the flooding source.",
        "",
        "| Run | Quiet sources delivered (of 200) | Flood delivered | Requests | Emitted + suppressed"
        " + refused + banned = seen | Verdict to first drop (to the ban's line) |"
        " Sensor CPU while banned |",
        "|---|---|---|---|---|---|---|",
    ]
    for k, label in (("plain", "no option"), ("limit", "limit"), ("block", "limit + block")):
        rows = a[k]
        exact = all(r["emitted"] + r["suppressed"] + r["refused"] + r["banned_dropped"] == r["seen"]
                    for r in rows)
        drop = col(rows, "verdict_to_drop_ms")
        ban_line = col(rows, "verdict_to_ban_line_ms")
        cpu = col(rows, "banned_cpu_pct")
        out.append(
            f"| {label} (n={len(rows)}) | {fmt(col(rows, 'quiet'), 0)} | "
            f"{fmt(col(rows, 'flood_delivered'), 0)} | {fmt(col(rows, 'requests'), 0)} | "
            f"{'exact' if exact else '**not exact**'} in every run"
            f" ({fmt(col(rows, 'emitted'), 0)} + {fmt(col(rows, 'suppressed'), 0)} + "
            f"{fmt(col(rows, 'refused'), 0)} + {fmt(col(rows, 'banned_dropped'), 0)} ="
            f" {fmt(col(rows, 'seen'), 0)}) | "
            f"{fmt(drop, 2, ' ms') if drop['n'] else '—'}"
            f"{' (' + fmt(ban_line, 2, ' ms') + ')' if ban_line['n'] else ''} | "
            f"{fmt(cpu, 2, ' %') if cpu['n'] else '—'} |")
    out += [
        "",
        "Targets: quiet sources 200 of 200 with the limit; the flood delivered at most rate ×"
        " seconds + burst (10 × 5 + 20 = 70, plus the seconds the backlog took); verdict to"
        " first drop at most 5 ms (the first verdict line's timestamp against the wall-clock"
        " time at which a watcher polling `COUNTERS` every 100 µs saw slot 6 grow); sensor CPU"
        " while banned at most 1 % of a core above its idle (measured over 2 s before the"
        " flood).",
    ]
    x = a["xdp"]
    base = stats([r["base_monitored_ns"] for r in x])
    empty = stats([r["empty_monitored_ns"] for r in x])
    ratio = stats([r["empty_monitored_ns"] / r["base_monitored_ns"] for r in x])
    ratio_other = stats([r["empty_other_ns"] / r["base_other_ns"] for r in x])
    banned = stats([r["banned_ns"] for r in x])
    total_ratio = stats([r["limited_total_ns"] / r["limited_ns"] for r in x])
    out += [
        "",
        f"XDP cost per packet, BPF_PROG_TEST_RUN, repeat 1,000,000, one CPU (n={len(x)}):",
        "",
        "| Case | ns per packet | Against the probe without both checks | Target |",
        "|---|---|---|---|",
        f"| UDP to a monitored port, maps empty | {fmt(empty, 1)} | {fmt(base, 1)} ns: "
        f"{fmt(ratio, 3)} | ≤ 1.10 {verdict(ratio['median'] <= 1.10)} |",
        f"| UDP to another port, maps empty | {fmt(stats([r['empty_other_ns'] for r in x]), 1)} |"
        f" {fmt(stats([r['base_other_ns'] for r in x]), 1)} ns: {fmt(ratio_other, 3)} | |",
        f"| Limit on, source held back | {fmt(stats([r['limited_ns'] for r in x]), 1)} | | |",
        f"| Limit and total budget on, source known |"
        f" {fmt(stats([r['limited_total_ns'] for r in x]), 1)} | against the limit alone:"
        f" {fmt(total_ratio, 3)} | ≤ 1.10 {verdict(total_ratio['median'] <= 1.10)} |",
        f"| Banned source, packet dropped | {fmt(banned, 1)} | drops per second on one core: "
        f"{1e9 / banned['median']:,.0f} | |",
    ]
    if "forged" in a:
        out += forged.lines(a["forged"])
    return out
