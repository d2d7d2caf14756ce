"""4-6. The whole sensor in namespaces: loss-free rate, loss beyond it, cost, allocations."""
import os
import signal
import statistics
import struct
import time

from .common import (LOADED, SENSOR_IF, cpu_ns, log, memory, namespaces, run, sensor_env,
                     settle, stats, wait_for_line)
from .trial import PACKET_DROPPED, PACKET_EMITTED, Trial


def trial_seconds(quick):
    return 2 if quick else 3


def idle_seconds(quick):
    return 3 if quick else 10


def burst(t, rate, seconds, cpu=None):
    """Sends `rate` datagrams/s for `seconds` to the sensor of Trial `t` (from CPU `cpu` when
    given: the probe runs where the sender does) and follows them to the collector."""
    pid = t.sensor.pid
    c0, d0, cpu0 = t.counters(), t.delivered(), cpu_ns(pid)
    peak = {"rss": 0, "anon": 0}

    def sample():
        m = memory(pid)
        for k in peak:
            peak[k] = max(peak[k], m[k])

    sent = t.send(rate, seconds, sample, cpu)
    # Follow the backlog until every emitted event arrived or nothing moves for 2 s.
    emitted = t.counters()[PACKET_EMITTED] - c0[PACKET_EMITTED]
    settle(lambda: emitted, lambda: t.delivered() - d0, quiet_for=2, at_most=60, every=0.05,
           during=sample)
    c1 = t.counters()
    delivered = t.delivered() - d0
    emitted = c1[PACKET_EMITTED] - c0[PACKET_EMITTED]
    dropped = c1[PACKET_DROPPED] - c0[PACKET_DROPPED]
    seen = emitted + dropped
    return {
        "rate": rate, "sent": sent, "emitted": emitted, "dropped": dropped,
        "delivered": delivered,
        "loss": (seen - delivered) / seen if seen else 0.0,
        "loss_free": dropped == 0 and delivered == emitted == sent,
        "cpu_s": (cpu_ns(pid) - cpu0) / 1e9, "rss_peak_kib": peak["rss"],
        "anon_peak_kib": peak["anon"],
    }


def loss_free(t, rate, seconds, tries=2):
    """Whether `tries` bursts in a row at `rate` lose nothing (one lucky burst is not enough on
    a shared machine)."""
    for _ in range(tries):
        r = burst(t, rate, seconds)
        log(f"    {rate} pps: loss {r['loss']:.4f} ({r['delivered']}/{r['sent']})")
        if not r["loss_free"]:
            return False
    return True


def search(t, seconds, start=1000, steps=4, cap=2_000_000):
    """Highest loss-free rate of the sensor of Trial `t`: doubling, then bisection."""
    good, bad, rate = 0, None, start
    while rate <= cap:
        if not loss_free(t, rate, seconds):
            bad = rate
            break
        good, rate = rate, rate * 2
    if bad is None:
        return good
    for _ in range(steps):
        mid = (good + bad) // 2
        if mid in (good, bad):
            break
        if loss_free(t, mid, seconds):
            good = mid
        else:
            bad = mid
    return good


def read_alloc_file(path):
    with open(path, "rb") as f:
        return struct.unpack("<4Q", f.read(32))


def measure(b, sessions, trial_seconds, startup_runs, idle_seconds):
    build, tmp, procs = b.build, b.tmp, b.procs
    with namespaces(procs) as net:
        t = Trial(b, net, "kernel")
        t.start_gate()

        log("start-up time, and the floor: the same libraries loaded and set up, nothing else")
        env_args = ["env", *[f"{k}={v}" for k, v in sensor_env(build).items()]]
        startup, floor_startup = [], []
        for _ in range(startup_runs):  # interleaved, so load on the machine hits both alike
            r = run(env_args + [f"{build}/bench/startup_time", net.sensor, "1", LOADED + SENSOR_IF,
                                "--", *t.sensor_argv()], timeout=60)
            startup.append(float(r.stdout))
            r = run(env_args + [f"{build}/bench/startup_time", net.sensor, "1", "floor ready",
                                "--", f"{build}/bench/floor"], timeout=60)
            floor_startup.append(float(r.stdout))
        floor_mem = []
        for i in range(3):
            out = os.path.join(tmp, f"floor-{i}.out")
            p = procs.start(net.in_sensor([f"{build}/bench/floor"]), out, env=sensor_env(build))
            wait_for_line(out, "floor ready", 10)
            time.sleep(1.0)
            floor_mem.append(memory(p.pid))
            procs.stop(p)

        idle_rss, idle_cpu, rates = [], [], []
        for s in range(sessions):
            log(f"session {s + 1}: idle cost, then the highest loss-free rate")
            t.start_sensor()
            time.sleep(1.0)
            idle_rss.append(memory(t.sensor.pid))
            c0, t0 = cpu_ns(t.sensor.pid), time.monotonic()
            time.sleep(idle_seconds)
            idle_cpu.append((cpu_ns(t.sensor.pid) - c0) / 1e9 / (time.monotonic() - t0) * 100)
            rates.append(search(t, trial_seconds))
            log(f"  loss-free up to {rates[-1]} pps")
            t.stop_sensor()

        best = int(statistics.median(rates))
        log(f"load at {best}, {2 * best} and {10 * best} pps")
        t.start_sensor()
        at = {1: [], 2: [], 10: []}
        for _ in range(3):
            for k in at:
                at[k].append(burst(t, best * k, trial_seconds))
        t.stop_sensor()

        log("allocations per event in the running sensor")
        counts = os.path.join(tmp, "alloc.counts")
        t.start_sensor(env={"LD_PRELOAD": f"{build}/bench/liborvane_alloc_count.so",
                            "ORVANE_ALLOC_COUNTS": counts})
        # Warm-up from every CPU, so that each CPU's packet ring wraps once: libbpf allocates a
        # bounce buffer, once per ring, for the first record that straddles a ring's end.
        for cpu in range(os.cpu_count()):
            burst(t, 2000, 1, cpu)
        alloc_rows = []
        for rate in (1000, best):
            a0 = read_alloc_file(counts)
            r = burst(t, rate, trial_seconds)
            a1 = read_alloc_file(counts)
            n = max(r["delivered"], 1)
            d = [(y - x) / n for x, y in zip(a0, a1)]
            alloc_rows.append({"rate": rate, "delivered": r["delivered"], "forward_own": d[0],
                               "forward_curl": d[1], "capture": d[2], "other_curl": d[3],
                               "capture_count": a1[2] - a0[2], "own_count": a1[0] - a0[0]})
        t.stop_sensor()
        t.stop_gate(signal.SIGTERM)

    load = at[1]
    return {
        "trial_seconds": trial_seconds,
        "idle_seconds": idle_seconds,
        "startup_ms": stats(startup),
        "floor_startup_ms": stats(floor_startup),
        "startup_ratio": stats([x / y for x, y in zip(startup, floor_startup)]),
        "idle_rss_kib": stats([m["rss"] for m in idle_rss]),
        "idle_anon_kib": stats([m["anon"] for m in idle_rss]),
        "floor_rss_kib": stats([m["rss"] for m in floor_mem]),
        "floor_anon_kib": stats([m["anon"] for m in floor_mem]),
        "idle_cpu_pct": stats(idle_cpu),
        "rate": stats(rates),
        "best": best,
        "confirm_loss_free": sum(1 for r in load if r["loss_free"]),
        "load_rss_kib": stats([r["rss_peak_kib"] for r in load]),
        "load_anon_kib": stats([r["anon_peak_kib"] for r in load]),
        "cpu_per_100k": stats([r["cpu_s"] / max(r["delivered"], 1) * 1e5 for r in load]),
        "loss_1x": stats([r["loss"] for r in at[1]]),
        "loss_2x": stats([r["loss"] for r in at[2]]),
        "loss_10x": stats([r["loss"] for r in at[10]]),
        "allocs": alloc_rows,
    }
