#!/usr/bin/env python3
"""Runs every benchmark of the sensor and writes bench/results.md (make bench; needs root).

Each figure is the median of several runs with its spread (min..max), and each speed is set
against its limit measured in the same run on the same machine. Kernel figures run in two
network namespaces made here (198.18.0.0/15 addresses, a veth pair) and removed at the end,
also on failure; the collector listens on loopback. Every traffic loop is bounded in count
and time.

  bench/run_bench.py [--build DIR] [--out FILE] [--quick] [--distance HOLD:N:h1|h2 ...]
                     [--restarts]
"""
import argparse
import calendar
import json
import os
import platform
import re
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

SECRET = "bench-secret"
SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts")
NETNS_SCRIPT = os.path.join(SCRIPTS, "netns.sh")
CERTS_SCRIPT = os.path.join(SCRIPTS, "test-certs.sh")
# As scripts/netns.sh makes them.
SENSOR_ADDR = "198.18.0.1"
SENSOR_IF = "veth-s"
PORT = 8108  # one of the sensor's default ports
LOADED = "eBPF program loaded on "


def log(text):
    print(f"[bench] {text}", file=sys.stderr, flush=True)


def run(argv, timeout=120, check=True, **kw):
    r = subprocess.run(argv, capture_output=True, text=True, timeout=timeout, **kw)
    if check and r.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)} failed ({r.returncode}): {r.stderr.strip()}")
    return r


def stats(values):
    values = sorted(values)
    return {"median": statistics.median(values), "min": values[0], "max": values[-1],
            "n": len(values)}


def wait_for_line(path, needle, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(path) as f:
                text = f.read()
            m = re.search(needle, text)
            if m:
                return m
        except FileNotFoundError:
            pass
        time.sleep(0.02)
    raise RuntimeError(f"'{needle}' did not appear in {path}")


class Processes:
    """Every child started here; all are killed at the end, also on failure."""

    def __init__(self):
        self.children = []

    def start(self, argv, out_path, env=None):
        out = open(out_path, "w")
        p = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, env=env,
                             stdin=subprocess.DEVNULL)
        out.close()
        self.children.append(p)
        return p

    def stop(self, p, sig=signal.SIGKILL):
        if p.poll() is None:
            p.send_signal(sig)
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()

    def stop_all(self):
        for p in self.children:
            self.stop(p)


class Namespaces:
    """Sensor and peer namespaces joined by a veth pair (scripts/netns.sh pair); removed by
    close(), or at once when they cannot be set up."""

    def __init__(self):
        tag = f"{os.getpid()}"
        self.sensor = f"orvb-s-{tag}"
        self.peer = f"orvb-p-{tag}"
        self.made = [self.sensor, self.peer]
        try:
            run(["bash", NETNS_SCRIPT, "pair", self.sensor, self.peer])
        except Exception:
            self.close()
            raise

    def in_sensor(self, argv):
        return ["/usr/bin/ip", "netns", "exec", self.sensor] + argv

    def in_peer(self, argv):
        return ["/usr/bin/ip", "netns", "exec", self.peer] + argv

    def close(self):
        if self.made:
            run(["bash", NETNS_SCRIPT, "del", *self.made], check=False)
        self.made = []


def cpu_ns(pid):
    """CPU time of every thread of `pid`, in ns (schedstat: finer than clock ticks)."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total


def rss_kib(pid, field="VmRSS"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} for {pid}")


def memory(pid):
    """Resident memory in KiB: all of it, and its anonymous part (heap, stacks: the process's
    own, as opposed to pages of shared libraries)."""
    return {"rss": rss_kib(pid), "anon": rss_kib(pid, "RssAnon")}


def count_lines(path):
    with open(path, "rb") as f:
        return f.read().count(b"\n")


# ---------------------------------------------------------------------------------------------
# 1. Delivery: flush against wrk -c1 -t1 and the curl tool, same devgate, same signed request;
# and with a window of 8 requests in flight against wrk -c8 -t1.


def bench_delivery(build, tmp, procs, runs, seconds):
    log("delivery: flush vs wrk -c1 -t1 vs curl; flush with 8 in flight vs wrk -c8 -t1")
    gate_out = os.path.join(tmp, "devgate-loopback.out")
    env = dict(os.environ, ORVANE_HMAC_SECRET=SECRET)
    gate = procs.start([f"{build}/orvane-devgate", "--listen", "127.0.0.1:0", "--quiet"],
                       gate_out, env=env)
    url = wait_for_line(gate_out, r"listening on (http://\S+)", 10).group(1)
    endpoint = url + "/kernel-event"
    body, signature = run([f"{build}/bench/forward_bench", "--print-request"]).stdout.split("\n")[:2]
    lua = os.path.join(tmp, "request.lua")
    with open(lua, "w") as f:
        f.write('wrk.method = "POST"\n'
                f"wrk.body = [[{body}]]\n"
                'wrk.headers["Content-Type"] = "application/json"\n'
                f'wrk.headers["X-Orvane-Signature"] = "{signature}"\n')
    body_file = os.path.join(tmp, "body.json")
    with open(body_file, "w") as f:
        f.write(body)

    def flush(window):
        r = run([f"{build}/bench/forward_bench", "--flush-rate", url, str(seconds), str(window)],
                timeout=seconds + 60)
        return json.loads(r.stdout)

    def wrk(connections):
        r = run(["wrk", f"-c{connections}", "-t1", f"-d{seconds}s", "-s", lua, endpoint],
                timeout=seconds + 60)
        if "Non-2xx" in r.stdout:
            raise RuntimeError("wrk got non-2xx answers: body or signature mismatch")
        return float(re.search(r"Requests/sec:\s+([\d.]+)", r.stdout).group(1))

    def curl(count):
        # One curl process, `count` transfers of the same POST over one kept-alive connection.
        cfg = os.path.join(tmp, "curl.cfg")
        with open(cfg, "w") as f:
            f.write(f'data-binary = "@{body_file}"\n'
                    'header = "Content-Type: application/json"\n'
                    f'header = "X-Orvane-Signature: {signature}"\n'
                    'write-out = "%{http_code} %{num_connects}\\n"\n'
                    'silent\n')
            for _ in range(count):
                f.write(f'url = "{endpoint}"\noutput = "/dev/null"\n')
        start = time.monotonic()
        r = run(["curl", "-K", cfg], timeout=seconds * 20 + 60)
        elapsed = time.monotonic() - start
        lines = r.stdout.split()
        codes, connects = lines[0::2], lines[1::2]
        if codes.count("200") != count or sum(int(c) for c in connects) != 1:
            raise RuntimeError("curl: not every transfer got 200 over one connection")
        return count / elapsed

    rows = []
    for i in range(runs):
        got = {}
        order = ["flush", "wrk", "curl", "flush8", "wrk8"]
        order = order[i % 5:] + order[:i % 5]  # rotate, so drift hits each alike
        for what in order:
            if what == "flush":
                got["flush"] = flush(1)
            elif what == "wrk":
                got["wrk"] = wrk(1)
            elif what == "flush8":
                got["flush8"] = flush(8)
            elif what == "wrk8":
                got["wrk8"] = wrk(8)
            else:
                # About as many transfers as the others make in `seconds`.
                got["curl"] = curl(max(500, int(got.get("wrk", 8000) * seconds * 0.6)))
        rows.append(got)
        log(f"  run {i + 1}: flush {got['flush']['events_per_s']:.0f}/s, wrk {got['wrk']:.0f}/s,"
            f" curl {got['curl']:.0f}/s; 8 in flight {got['flush8']['events_per_s']:.0f}/s,"
            f" wrk -c8 {got['wrk8']:.0f}/s")
    procs.stop(gate, signal.SIGTERM)
    return {
        "flush": stats([r["flush"]["events_per_s"] for r in rows]),
        "wrk": stats([r["wrk"] for r in rows]),
        "curl": stats([r["curl"] for r in rows]),
        "vs_wrk": stats([r["flush"]["events_per_s"] / r["wrk"] for r in rows]),
        "vs_curl": stats([r["flush"]["events_per_s"] / r["curl"] for r in rows]),
        "flush8": stats([r["flush8"]["events_per_s"] for r in rows]),
        "wrk8": stats([r["wrk8"] for r in rows]),
        "vs_wrk8": stats([r["flush8"]["events_per_s"] / r["wrk8"] for r in rows]),
        "own_allocs": stats([r["flush"]["own_allocs_per_event"] for r in rows]),
        "curl_allocs": stats([r["flush"]["curl_allocs_per_event"] for r in rows]),
    }


# ---------------------------------------------------------------------------------------------
# 2. Encode + sign against OpenSSL's bare HMAC of the same bytes.


def bench_encode_sign(build, reps):
    log("encode+sign vs bare HMAC")
    r = run([f"{build}/bench/forward_bench",
             "--benchmark_filter=BM_EncodeSign/8$|BM_BareHmac|BM_OneShotHmac",
             f"--benchmark_repetitions={reps}", "--benchmark_enable_random_interleaving=true",
             "--benchmark_format=json"], timeout=600)
    data = json.loads(r.stdout)
    times = {}
    allocs = []
    for b in data["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        name = b["run_name"].split("/")[0]
        times.setdefault(name, []).append(b["real_time"])
        if "allocs_per_event" in b:
            allocs.append(b["allocs_per_event"])
    ours, bare, oneshot = times["BM_EncodeSign"], times["BM_BareHmac"], times["BM_OneShotHmac"]
    return {
        "ours": stats(ours), "bare": stats(bare), "oneshot": stats(oneshot),
        # Repetitions are interleaved; pair them in order for the per-run ratio.
        "ratio": stats([o / b for o, b in zip(ours, bare)]),
        "allocs": stats(allocs),
    }


# ---------------------------------------------------------------------------------------------
# 3. Capture: decode + channel send on one core, against decoding alone.


def bench_capture(build, runs, events, family="ipv4"):
    log(f"capture: decode + channel on one core, {family} records")
    r = run([f"{build}/bench/capture_bench", str(runs), str(events), family], timeout=600)
    rows = [json.loads(line) for line in r.stdout.splitlines() if line.strip()]
    return {
        "channel": stats([x["channel_events_per_s"] for x in rows]),
        "decode": stats([x["decode_events_per_s"] for x in rows]),
        "ratio": stats([x["channel_events_per_s"] / x["decode_events_per_s"] for x in rows]),
        "capture_allocs": stats([x["capture_allocs_per_event"] for x in rows]),
        "loop_allocs": stats([x["loop_allocs_per_event"] for x in rows]),
    }


# ---------------------------------------------------------------------------------------------
# 4-6. The whole sensor in namespaces: loss-free rate, loss beyond it, cost, allocations.


def sensor_env(build, extra=None):
    """The sensor's environment in every bench: the secret, the build's probe, no colour."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "NO_COLOR": "1",
           "ORVANE_HMAC_SECRET": SECRET, "ORVANE_EBPF_OBJ": f"{build}/orvane-ebpf.o"}
    env.update(extra or {})
    return env


def send_udp(net, build, rate, seconds, during=None):
    """Sends `rate` datagrams/s from the peer for `seconds`, calling `during()` every 50 ms
    meanwhile; returns how many were sent."""
    sender = subprocess.Popen(net.in_peer([
        f"{build}/bench/udp_sender", SENSOR_ADDR, str(PORT), str(rate),
        str(int(rate * seconds)), str(seconds + 10)]), stdout=subprocess.PIPE, text=True)
    while sender.poll() is None:
        if during:
            during()
        time.sleep(0.05)
    return int(sender.stdout.read().strip() or 0)


class Ground:
    def __init__(self, build, tmp, procs, net):
        self.build, self.tmp, self.procs, self.net = build, tmp, procs, net
        self.record = os.path.join(tmp, "devgate.record")
        self.gate = None
        self.url = None
        self.sensor = None

    def start_gate(self):
        out = os.path.join(self.tmp, "devgate-ns.out")
        open(self.record, "w").close()
        self.gate = self.procs.start(self.net.in_sensor(
            [f"{self.build}/orvane-devgate", "--listen", "127.0.0.1:0", "--hmac-secret", SECRET,
             "--record", self.record, "--quiet"]), out)
        self.url = wait_for_line(out, r"listening on (http://\S+)", 10).group(1)

    def sensor_argv(self):
        return [f"{self.build}/orvane-sensor", "-i", SENSOR_IF, "--gate-url", self.url]

    def sensor_env(self, extra=None):
        return sensor_env(self.build, extra)

    def start_sensor(self, extra_env=None):
        out = os.path.join(self.tmp, "sensor.out")
        # ip netns exec execs the sensor, so the child's pid is the sensor's.
        self.sensor = self.procs.start(self.net.in_sensor(self.sensor_argv()), out,
                                       env=self.sensor_env(extra_env))
        wait_for_line(out, re.escape(LOADED + SENSOR_IF), 10)
        return self.sensor

    def stop_sensor(self):
        self.procs.stop(self.sensor)
        self.sensor = None

    def counters(self):
        r = run([f"{self.build}/bench/probe_counters", self.net.sensor, SENSOR_IF])
        return [int(x) for x in r.stdout.split()]

    def trial(self, rate, seconds, cpu=None):
        """Sends `rate` datagrams/s for `seconds` (from CPU `cpu` when given: the probe runs
        where the sender does) and follows them to the collector."""
        pid = self.sensor.pid
        c0, d0, cpu0 = self.counters(), count_lines(self.record), cpu_ns(pid)
        count = int(rate * seconds)
        pin = [] if cpu is None else ["taskset", "-c", str(cpu)]
        sender = subprocess.Popen(self.net.in_peer(pin + [
            f"{self.build}/bench/udp_sender", SENSOR_ADDR, str(PORT), str(rate), str(count),
            str(seconds + 10)]), stdout=subprocess.PIPE, text=True)
        peak = {"rss": 0, "anon": 0}

        def sample():
            m = memory(pid)
            for k in peak:
                peak[k] = max(peak[k], m[k])

        while sender.poll() is None:
            sample()
            time.sleep(0.05)
        sent = int(sender.stdout.read().strip() or 0)
        # Follow the backlog until every emitted event arrived or nothing moves for 2 s.
        c1 = self.counters()
        emitted = c1[0] - c0[0]
        last, still = -1, time.monotonic()
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            sample()
            delivered = count_lines(self.record) - d0
            if delivered >= emitted:
                break
            if delivered != last:
                last, still = delivered, time.monotonic()
            elif time.monotonic() - still > 2:
                break
            time.sleep(0.05)
        c1 = self.counters()
        delivered = count_lines(self.record) - d0
        emitted, dropped = c1[0] - c0[0], c1[1] - c0[1]
        seen = emitted + dropped
        return {
            "rate": rate, "sent": sent, "emitted": emitted, "dropped": dropped,
            "delivered": delivered,
            "loss": (seen - delivered) / seen if seen else 0.0,
            "loss_free": dropped == 0 and delivered == emitted == sent,
            "cpu_s": (cpu_ns(pid) - cpu0) / 1e9, "rss_peak_kib": peak["rss"],
            "anon_peak_kib": peak["anon"],
        }

    def loss_free(self, rate, seconds, tries=2):
        """Whether `tries` trials in a row at `rate` lose nothing (one lucky burst is not
        enough on a shared machine)."""
        for _ in range(tries):
            t = self.trial(rate, seconds)
            log(f"    {rate} pps: loss {t['loss']:.4f} ({t['delivered']}/{t['sent']})")
            if not t["loss_free"]:
                return False
        return True

    def search(self, seconds, start=1000, steps=4, cap=2_000_000):
        """Highest loss-free rate: doubling, then bisection."""
        good, bad, rate = 0, None, start
        while rate <= cap:
            if not self.loss_free(rate, seconds):
                bad = rate
                break
            good, rate = rate, rate * 2
        if bad is None:
            return good
        for _ in range(steps):
            mid = (good + bad) // 2
            if mid in (good, bad):
                break
            if self.loss_free(mid, seconds):
                good = mid
            else:
                bad = mid
        return good


def read_alloc_file(path):
    with open(path, "rb") as f:
        return struct.unpack("<4Q", f.read(32))


def bench_kernel(build, tmp, procs, sessions, trial_seconds, startup_runs, idle_seconds):
    net = Namespaces()
    try:
        g = Ground(build, tmp, procs, net)
        g.start_gate()

        log("start-up time, and the floor: the same libraries loaded and set up, nothing else")
        env_args = ["env", *[f"{k}={v}" for k, v in g.sensor_env().items()]]
        startup, floor_startup = [], []
        for _ in range(startup_runs):  # interleaved, so load on the machine hits both alike
            r = run(env_args + [f"{build}/bench/startup_time", net.sensor, "1", LOADED + SENSOR_IF,
                                "--", *g.sensor_argv()], timeout=60)
            startup.append(float(r.stdout))
            r = run(env_args + [f"{build}/bench/startup_time", net.sensor, "1", "floor ready",
                                "--", f"{build}/bench/floor"], timeout=60)
            floor_startup.append(float(r.stdout))
        floor_mem = []
        for i in range(3):
            out = os.path.join(tmp, f"floor-{i}.out")
            p = procs.start(net.in_sensor([f"{build}/bench/floor"]), out, env=g.sensor_env())
            wait_for_line(out, "floor ready", 10)
            time.sleep(1.0)
            floor_mem.append(memory(p.pid))
            procs.stop(p)

        idle_rss, idle_cpu, rates = [], [], []
        for s in range(sessions):
            log(f"session {s + 1}: idle cost, then the highest loss-free rate")
            g.start_sensor()
            time.sleep(1.0)
            idle_rss.append(memory(g.sensor.pid))
            c0, t0 = cpu_ns(g.sensor.pid), time.monotonic()
            time.sleep(idle_seconds)
            idle_cpu.append((cpu_ns(g.sensor.pid) - c0) / 1e9 / (time.monotonic() - t0) * 100)
            rates.append(g.search(trial_seconds))
            log(f"  loss-free up to {rates[-1]} pps")
            g.stop_sensor()

        best = int(statistics.median(rates))
        log(f"load at {best}, {2 * best} and {10 * best} pps")
        g.start_sensor()
        at = {1: [], 2: [], 10: []}
        for _ in range(3):
            for k in at:
                at[k].append(g.trial(best * k, trial_seconds))
        g.stop_sensor()

        log("allocations per event in the running sensor")
        counts = os.path.join(tmp, "alloc.counts")
        g.start_sensor({"LD_PRELOAD": f"{build}/bench/liborvane_alloc_count.so",
                        "ORVANE_ALLOC_COUNTS": counts})
        # Warm-up from every CPU, so that each CPU's packet ring wraps once: libbpf allocates a
        # bounce buffer, once per ring, for the first record that straddles a ring's end.
        for cpu in range(os.cpu_count()):
            g.trial(2000, 1, cpu)
        alloc_rows = []
        for rate in (1000, best):
            a0 = read_alloc_file(counts)
            t = g.trial(rate, trial_seconds)
            a1 = read_alloc_file(counts)
            n = max(t["delivered"], 1)
            d = [(y - x) / n for x, y in zip(a0, a1)]
            alloc_rows.append({"rate": rate, "delivered": t["delivered"], "forward_own": d[0],
                               "forward_curl": d[1], "capture": d[2], "other_curl": d[3],
                               "capture_count": a1[2] - a0[2], "own_count": a1[0] - a0[0]})
        g.stop_sensor()
        procs.stop(g.gate, signal.SIGTERM)
    finally:
        procs.stop_all()
        net.close()

    load = at[1]
    return {
        "startup_ms": stats(startup),
        "floor_startup_ms": stats(floor_startup),
        "startup_ratio": stats([a / b for a, b in zip(startup, floor_startup)]),
        "idle_rss_kib": stats([m["rss"] for m in idle_rss]),
        "idle_anon_kib": stats([m["anon"] for m in idle_rss]),
        "floor_rss_kib": stats([m["rss"] for m in floor_mem]),
        "floor_anon_kib": stats([m["anon"] for m in floor_mem]),
        "idle_cpu_pct": stats(idle_cpu),
        "rate": stats(rates),
        "best": best,
        "confirm_loss_free": sum(1 for t in load if t["loss_free"]),
        "load_rss_kib": stats([t["rss_peak_kib"] for t in load]),
        "load_anon_kib": stats([t["anon_peak_kib"] for t in load]),
        "cpu_per_100k": stats([t["cpu_s"] / max(t["delivered"], 1) * 1e5 for t in load]),
        "loss_1x": stats([t["loss"] for t in at[1]]),
        "loss_2x": stats([t["loss"] for t in at[2]]),
        "loss_10x": stats([t["loss"] for t in at[10]]),
        "allocs": alloc_rows,
    }


# ---------------------------------------------------------------------------------------------
# 7. Distance: the collector holds each answer (a stand-in for a round trip; this kernel has no
# netem) and the sensor keeps up to N requests in flight, over plain HTTP/1.1 or over TLS with
# HTTP/2 through nginx.

HOLDS_MS = (0, 5, 20)
WINDOWS = (1, 8, 64)
TRANSPORTS = ("h1", "h2")
BACKLOG_RATE = 12_000  # pps: above what any cell delivers, so the sensor works from a backlog
BACKLOG_SECONDS = 3
LOSS_RATE = 1_000
LOSS_SECONDS = 4
FRONT_PORT = 8443  # inside the sensor's namespace, where nothing else listens
FRONT_CONF = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support",
                          "h2front.nginx.conf")
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


class LineCounter:
    """Counts the lines of a file another process appends to, reading only what is new."""

    def __init__(self, path):
        self.f = open(path, "rb")
        self.lines = 0

    def count(self):
        while True:
            chunk = self.f.read(1 << 20)
            if not chunk:
                return self.lines
            self.lines += chunk.count(b"\n")

    def close(self):
        self.f.close()


def make_certificates(d):
    """A CA (ca.pem) and a certificate it issued for 127.0.0.1 (cert.pem, key.pem), by the
    script the tests' H2Front uses; bundle.pem is the system's bundle with that CA added."""
    run(["bash", CERTS_SCRIPT, "authority", d])
    with open(f"{d}/bundle.pem", "w") as out:
        for path in (SYSTEM_BUNDLE, f"{d}/ca.pem"):
            with open(path) as f:
                out.write(f.read() + "\n")


class DistanceGround:
    def __init__(self, build, tmp, procs, net):
        self.build, self.procs, self.net = build, procs, net
        self.dir = os.path.join(tmp, "distance")
        os.makedirs(self.dir, exist_ok=True)
        make_certificates(self.dir)
        self.gate = self.front = self.record = None

    def start_collector(self, hold_ms):
        """devgate holding each answer `hold_ms`, and nginx in front of it."""
        for p in (self.front, self.gate):
            if p is not None:
                self.procs.stop(p)
        self.record = os.path.join(self.dir, f"record-{hold_ms}")
        open(self.record, "w").close()
        out = os.path.join(self.dir, f"devgate-{hold_ms}.out")
        self.gate = self.procs.start(self.net.in_sensor(
            [f"{self.build}/orvane-devgate", "--listen", "127.0.0.1:0", "--hmac-secret", SECRET,
             "--record", self.record, "--quiet", "--hold-ms", str(hold_ms)]), out)
        self.h1_url = wait_for_line(out, r"listening on (http://\S+)", 10).group(1)
        with open(FRONT_CONF) as f:
            conf = f.read()
        conf = (conf.replace("@DIR@", self.dir)
                .replace("@LISTEN@", f"127.0.0.1:{FRONT_PORT}")
                .replace("@UPSTREAM@", self.h1_url[len("http://"):])
                .replace("@HTTP2@", "http2")
                .replace("@KEEPALIVE_REQUESTS@", "10000000")
                .replace("@KEEPALIVE_TIMEOUT@", "600s")
                .replace("@UPSTREAM_PARAMS@", "")
                .replace("@UPSTREAM_BACKUP@", "")
                .replace("@UNAVAILABLE_SERVER@", ""))
        with open(os.path.join(self.dir, "nginx.conf"), "w") as f:
            f.write(conf)
        self.front = self.procs.start(self.net.in_sensor(
            ["setpriv", "--pdeathsig", "KILL", "--", "nginx", "-e", f"{self.dir}/error.log",
             "-p", self.dir, "-c", f"{self.dir}/nginx.conf", "-g", "daemon off;"]),
            os.path.join(self.dir, "nginx.out"))
        self.h2_url = f"https://127.0.0.1:{FRONT_PORT}"
        deadline = time.monotonic() + 10
        probe = f"exec 3<>/dev/tcp/127.0.0.1/{FRONT_PORT}"
        while run(self.net.in_sensor(["bash", "-c", probe]), check=False).returncode != 0:
            if time.monotonic() > deadline or self.front.poll() is not None:
                raise RuntimeError("nginx did not start: " + open(f"{self.dir}/error.log").read())
            time.sleep(0.05)

    def start_sensor(self, transport, window):
        url = self.h1_url if transport == "h1" else self.h2_url
        argv = [f"{self.build}/orvane-sensor", "-i", SENSOR_IF, "--gate-url", url,
                "--max-in-flight", str(window)]
        if transport == "h2":
            # The sensor trusts the test CA through the system bundle, replaced only in a mount
            # namespace of its own. Every step execs the next, so the pid is the sensor's.
            argv = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                    f'mount --bind "$0" {SYSTEM_BUNDLE} && exec "$@"',
                    f"{self.dir}/bundle.pem", *argv]
        out = os.path.join(self.dir, f"sensor-{transport}-{window}.out")
        sensor = self.procs.start(self.net.in_sensor(argv), out, env=sensor_env(self.build))
        wait_for_line(out, re.escape(LOADED + SENSOR_IF), 10)
        return sensor

    def counters(self):
        r = run([f"{self.build}/bench/probe_counters", self.net.sensor, SENSOR_IF])
        return [int(x) for x in r.stdout.split()]

    def send(self, rate, seconds, during=None):
        return send_udp(self.net, self.build, rate, seconds, during)

    def backlog(self, transport, window, seconds):
        """Events/s delivered while more arrive than the sensor can send: the slope of the
        collector's record after the first 0.5 s (connections set up, backlog built)."""
        sensor = self.start_sensor(transport, window)
        lines = LineCounter(self.record)
        lines.count()
        c0 = self.counters()
        samples = []
        t0 = time.monotonic()
        self.send(BACKLOG_RATE, seconds, lambda: samples.append((time.monotonic() - t0,
                                                                  lines.count())))
        c1 = self.counters()
        self.procs.stop(sensor)
        lines.close()
        steady = [s for s in samples if s[0] >= 0.5]
        if len(steady) < 2:
            raise RuntimeError("too few samples of the backlog")
        (ta, na), (tb, nb) = steady[0], steady[-1]
        # Without drops at the rings the sensor kept up: the figure is then only a lower bound.
        return {"events_per_s": (nb - na) / (tb - ta), "backlog": c1[1] > c0[1]}

    def loss(self, transport, window, rate, seconds):
        """Share of the records the probe saw at `rate` that the kernel rings dropped."""
        sensor = self.start_sensor(transport, window)
        c0 = self.counters()
        self.send(rate, seconds)
        time.sleep(0.2)  # the last datagrams reach the probe
        c1 = self.counters()
        self.procs.stop(sensor)
        emitted, dropped = c1[0] - c0[0], c1[1] - c0[1]
        return dropped / (emitted + dropped) if emitted + dropped else 0.0


def bench_distance(build, tmp, procs, holds=HOLDS_MS, windows=WINDOWS, transports=TRANSPORTS,
                   backlog_seconds=BACKLOG_SECONDS, loss_seconds=LOSS_SECONDS):
    net = Namespaces()
    cells = []
    try:
        g = DistanceGround(build, tmp, procs, net)
        for hold in holds:
            g.start_collector(hold)
            for transport in transports:
                for window in windows:
                    b = g.backlog(transport, window, backlog_seconds)
                    loss = g.loss(transport, window, LOSS_RATE, loss_seconds)
                    cells.append({"hold": hold, "window": window, "transport": transport,
                                  "events_per_s": b["events_per_s"], "backlog": b["backlog"],
                                  "loss": loss})
                    log(f"distance: hold {hold} ms, N={window}, {transport}: "
                        f"{b['events_per_s']:,.0f} ev/s"
                        f"{'' if b['backlog'] else ' (kept up)'}, loss {loss:.3f}")
    finally:
        procs.stop_all()
        net.close()
    return {"cells": cells, "backlog_seconds": backlog_seconds, "loss_seconds": loss_seconds}


def distance_lines(t):
    """The distance table in markdown, with the targets beside the figures."""
    lines = [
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
            lines.append("| " + " | ".join(row) + " |")
    return lines


# ---------------------------------------------------------------------------------------------
# Ledger: every record the probe emitted ends delivered, failed or abandoned, and every record
# the kernel refused is reported, checked against the probe's own map.

LEDGER_HOLD_MS = 20
LEDGER_WINDOW = 4
LEDGER_SECONDS = 4
LEDGER_STOP_MS = 1000
LEDGER_OVERLOADS = (2, 10)
LEDGER_METRICS = "127.0.0.1:19466"


def field(line, name):
    m = re.search(rf" {name}=([0-9]+)", line)
    return int(m.group(1)) if m else None


def lines_with(path, needle):
    with open(path) as f:
        return [line for line in f if needle in line]


def bench_ledger(build, tmp, procs, sensor_bin=None, overloads=LEDGER_OVERLOADS):
    """A collector LEDGER_HOLD_MS away with LEDGER_WINDOW requests in flight takes about
    LEDGER_WINDOW / hold events/s; UDP arrives at `overload` times that for LEDGER_SECONDS, then
    the collector pauses, the requests ended so far are read from the metrics, and SIGTERM stops
    the sensor with a LEDGER_STOP_MS deadline while the collector answers again. The probe's map
    is held open by a helper from the start, so it can be read once the sensor has ended."""
    sensor_bin = sensor_bin or f"{build}/orvane-sensor"
    capacity = LEDGER_WINDOW * 1000 // LEDGER_HOLD_MS
    rows = []
    for overload in overloads:
        net = Namespaces()
        holder = None
        try:
            out = os.path.join(tmp, f"ledger-gate-{overload}.out")
            gate = procs.start(net.in_sensor(
                [f"{build}/orvane-devgate", "--listen", "127.0.0.1:0", "--hmac-secret", SECRET,
                 "--quiet", "--hold-ms", str(LEDGER_HOLD_MS)]), out)
            url = wait_for_line(out, r"listening on (http://\S+)", 10).group(1)
            sensor_out = os.path.join(tmp, f"ledger-sensor-{overload}.out")
            sensor = procs.start(net.in_sensor(
                [sensor_bin, "-i", SENSOR_IF, "--gate-url", url, "--ports", str(PORT),
                 "--batch-size", "10", "--flush-interval-ms", "100",
                 "--max-in-flight", str(LEDGER_WINDOW), "--stop-timeout-ms", str(LEDGER_STOP_MS),
                 "--metrics-listen", LEDGER_METRICS]), sensor_out, env=sensor_env(build))
            wait_for_line(sensor_out, re.escape(LOADED + SENSOR_IF), 10)
            holder = subprocess.Popen([f"{build}/bench/probe_counters", net.sensor, SENSOR_IF,
                                       "--hold"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      text=True)
            if holder.stdout.readline().strip() != "held":
                raise RuntimeError("the probe's COUNTERS could not be held")
            rate = capacity * overload
            send_udp(net, build, rate, LEDGER_SECONDS)

            # Nothing ends while the collector is paused: two equal readings make it exact.
            gate.send_signal(signal.SIGSTOP)
            before, last = None, None
            for _ in range(20):
                time.sleep(0.3)
                text = run(net.in_sensor(["curl", "-sS", "--max-time", "2",
                                          f"http://{LEDGER_METRICS}/metrics"])).stdout
                outcomes = {m.group(1): int(m.group(2)) for m in re.finditer(
                    r'^orvane_requests_total\{outcome="(\w+)"\} (\d+)$', text, re.M)}
                if outcomes and outcomes == last:
                    before = outcomes
                    break
                last = outcomes
            if before is None:
                raise RuntimeError("the sensor's request count did not settle")
            sensor.send_signal(signal.SIGTERM)
            try:
                wait_for_line(sensor_out, "stopping the sensor", 5)
            except RuntimeError:
                pass  # a sensor that does not say so still stops
            gate.send_signal(signal.SIGCONT)
            sensor.wait(timeout=LEDGER_STOP_MS / 1000 + 30)

            c = [int(x) for x in holder.communicate("\n", timeout=10)[0].split()]
            stopped = lines_with(sensor_out, "sensor stopped")[-1]
            reported = sum((field(l, "packet") or 0) + (field(l, "security") or 0)
                           for l in lines_with(sensor_out, "records lost in the kernel rings"))
            delivered_before = before.get("sent", 0) + before.get("blocked", 0)
            row = {
                "overload": overload, "rate": rate,
                "emitted": c[0] + c[2], "refused": c[1] + c[3],
                "delivered": delivered_before + field(stopped, "delivered"),
                "failed": sum(before.values()) - delivered_before + (field(stopped, "failed") or 0),
                "abandoned": field(stopped, "abandoned"), "reported": reported,
            }
            row["unaccounted"] = (row["emitted"] - row["delivered"] - row["failed"]
                                  - row["abandoned"])
            row["unreported"] = row["refused"] - row["reported"]
            rows.append(row)
            log(f"ledger at {overload}x ({rate} pps): {row}")
        finally:
            procs.stop_all()
            if holder is not None and holder.poll() is None:
                holder.kill()
                holder.wait()
            net.close()
    return {"rows": rows, "capacity": capacity}


def ledger_lines(g):
    lines = [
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
        lines.append(
            f"| {r['overload']}x ({r['rate']:,} pps) | {r['emitted']:,} | {r['delivered']:,} |"
            f" {r['failed']:,} | {r['abandoned']:,} | {r['unaccounted']} | {r['refused']:,} |"
            f" {r['reported']:,} | {r['unreported']} | {verdict(ok)} |")
    return lines


# ---------------------------------------------------------------------------------------------
# The adaptive window and an outage held through.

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


def read_time_record(path):
    """(arrival µs, took µs) of every answered event, in arrival order."""
    out = []
    with open(path) as f:
        for line in f:
            m = re.match(r"event \d+ at=(\d+) us=(\d+)", line)
            if m:
                out.append((int(m.group(1)), int(m.group(2))))
    return sorted(out)


def scrape(net, name):
    """The value of metric `name` (a sample without labels), or None."""
    r = run(net.in_sensor(["curl", "-sS", "--max-time", "2",
                           f"http://{WINDOW_METRICS}/metrics"]), check=False)
    m = re.search(rf"^{name} (\S+)$", r.stdout, re.M)
    return float(m.group(1)) if m else None


class WindowGround:
    def __init__(self, build, tmp, procs, net):
        self.build, self.tmp, self.procs, self.net = build, tmp, procs, net

    def gate(self, name, args, listen="127.0.0.1:0"):
        times = os.path.join(self.tmp, f"{name}.times")
        open(times, "a").close()
        out = os.path.join(self.tmp, f"{name}.gate.out")
        p = self.procs.start(self.net.in_sensor(
            [f"{self.build}/orvane-devgate", "--listen", listen, "--hmac-secret", SECRET,
             "--quiet", "--time-record", times] + args), out)
        url = wait_for_line(out, r"listening on (http://\S+)", 10).group(1)
        return p, url, times

    def sensor(self, name, url, args):
        out = os.path.join(self.tmp, f"{name}.sensor.out")
        p = self.procs.start(self.net.in_sensor(
            [f"{self.build}/orvane-sensor", "-i", SENSOR_IF, "--gate-url", url, "--ports",
             str(PORT), "--metrics-listen", WINDOW_METRICS] + args), out, env=sensor_env(self.build))
        wait_for_line(out, re.escape(LOADED + SENSOR_IF), 10)
        return p, out

    def send(self, rate, seconds, during=None):
        return send_udp(self.net, self.build, rate, seconds, during)


def window_steady(g, mode):
    """Against a collector 20 ms away that serves 16 at once: delivery, the window it keeps,
    request times and time-outs, with a backlog all along."""
    gate, url, times = g.gate(f"steady-{mode}", ["--hold-ms", str(WINDOW_HOLD_MS), "--serve",
                                                 str(WINDOW_SERVE)])
    sensor, out = g.sensor(f"steady-{mode}", url, [
        "--max-in-flight", str(WINDOW_CEILING), "--in-flight-mode", mode,
        "--batch-size", "64", "--flush-interval-ms", "50"])
    t0 = time.monotonic()
    windows = []

    def during():
        if time.monotonic() - t0 >= WINDOW_SKIP:
            w = scrape(g.net, "orvane_requests_window")
            if w is not None:
                windows.append(w)

    g.send(WINDOW_RATE, WINDOW_SECONDS, during)
    g.procs.stop(sensor)
    g.procs.stop(gate)
    record = read_time_record(times)
    if len(record) < 2:
        raise RuntimeError("the collector answered nothing")
    start = record[0][0] + WINDOW_SKIP * 1_000_000
    steady = [r for r in record if r[0] >= start]
    span = (steady[-1][0] - steady[0][0]) / 1e6 if len(steady) > 1 else 0
    took = sorted(r[1] for r in steady)
    timed_out = len(lines_with(out, "ERROR OrvaneGate unreachable"))
    return {"mode": mode, "events_per_s": (len(steady) - 1) / span if span else 0.0,
            "limit": WINDOW_SERVE * 1000 / WINDOW_HOLD_MS,
            "window": statistics.median(windows) if windows else 0,
            "median_ms": took[len(took) // 2] / 1000 if took else 0, "timed_out": timed_out}


def window_ramp(g):
    """Round trips from a burst's first event until delivery reaches 0.9 of 64 / RTT."""
    gate, url, times = g.gate("ramp", ["--hold-ms", str(WINDOW_HOLD_MS)])
    sensor, _ = g.sensor("ramp", url, ["--max-in-flight", str(RAMP_CEILING), "--in-flight-mode",
                                       "adaptive", "--batch-size", "64",
                                       "--flush-interval-ms", "50"])
    g.send(20_000, 1)  # a burst: the channel and the rings fill at once
    time.sleep(1.5)
    g.procs.stop(sensor)
    g.procs.stop(gate)
    record = read_time_record(times)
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


def window_outage(g):
    """The collector down for OUTAGE_DOWN s while OUTAGE_RATE events/s arrive, hold 20,000."""
    record = os.path.join(g.tmp, "outage.record")
    open(record, "w").close()
    args = ["--record", record]
    gate, url, _ = g.gate("outage", args, OUTAGE_LISTEN)
    sensor, out = g.sensor("outage", url, ["--outage-hold", str(OUTAGE_HOLD), "--max-in-flight",
                                           "8", "--batch-size", "10", "--flush-interval-ms",
                                           "100"])
    holder = subprocess.Popen([f"{g.build}/bench/probe_counters", g.net.sensor, SENSOR_IF,
                               "--hold"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True)
    try:
        if holder.stdout.readline().strip() != "held":
            raise RuntimeError("the probe's COUNTERS could not be held")
        seconds = OUTAGE_DOWN + 10
        t0 = time.monotonic()
        state = {"down": None, "up": None}

        def during():
            nonlocal gate
            now = time.monotonic() - t0
            if state["down"] is None and now >= 5:
                state["down"] = time.monotonic()  # before: the sensor may see it die at once
                g.procs.stop(gate)
            elif state["up"] is None and state["down"] and now >= 5 + OUTAGE_DOWN:
                gate, _, _ = g.gate("outage-again", args, OUTAGE_LISTEN)
                state["up"] = time.monotonic()

        g.send(OUTAGE_RATE, seconds, during)
        wait_for_line(out, "OrvaneGate answers again", 60)
        back = None
        with open(out) as f:
            text = f.read()
        m = re.search(r"^(\S+)Z +INFO OrvaneGate answers again", text, re.M)
        time.sleep(1)
        sensor.send_signal(signal.SIGTERM)
        sensor.wait(timeout=30)
        c = [int(x) for x in holder.communicate("\n", timeout=10)[0].split()]
    finally:
        if holder.poll() is None:
            holder.kill()
            holder.wait()
    g.procs.stop(gate)
    with open(record) as f:
        bodies = [line.split(" body=", 1)[1] for line in f if " body=" in line]
    emitted = c[0] + c[2]
    lines = text.splitlines()
    warn = next(i for i, l in enumerate(lines) if "holding events until it answers" in l)
    info = next(i for i, l in enumerate(lines) if "OrvaneGate answers again" in l)
    # From the collector's return to the line that says the held events have gone out.
    import datetime
    stamp = datetime.datetime.strptime(m.group(1), "%Y-%m-%dT%H:%M:%S.%f").replace(
        tzinfo=datetime.timezone.utc).timestamp()
    up_wall = time.time() - (time.monotonic() - state["up"])
    down_wall = up_wall - (state["up"] - state["down"])
    back = stamp - up_wall

    def when(line):
        t = re.match(r"(\S+)Z ", line)
        return datetime.datetime.strptime(t.group(1), "%Y-%m-%dT%H:%M:%S.%f").replace(
            tzinfo=datetime.timezone.utc).timestamp() if t else None

    # The outage proper: from the collector's stop to its return.
    during = [l for l in lines if (t := when(l)) is not None and down_wall <= t <= up_wall]
    return {"emitted": emitted, "refused": c[1] + c[3], "received": len(bodies),
            "duplicates": len(bodies) - len(set(bodies)),
            "lost": emitted - len(set(bodies)),
            "seconds_to_deliver_held": back, "lines_during": len(during),
            "lines_to_info": info - warn + 1,
            "held": field(lines[info], "held"), "dropped": field(lines[info], "dropped")}


def bench_window(build, tmp, procs):
    net = Namespaces()
    try:
        g = WindowGround(build, tmp, procs, net)
        steady = [window_steady(g, mode) for mode in ("adaptive", "fixed")]
        for r in steady:
            log(f"window {r['mode']}: {r}")
        ramp = window_ramp(g)
        log(f"window ramp: {ramp}")
        outage = window_outage(g)
        log(f"outage: {outage}")
    finally:
        procs.stop_all()
        net.close()
    return {"steady": steady, "ramp": ramp, "outage": outage}


NGINX_RELOADS = 20
NGINX_RELOAD_RATE = 300  # pps: a reload a second over 20 s
NGINX_GOAWAY_REQUESTS = 20_000
NGINX_GOAWAY_RATE = 2_000
NGINX_FRONT_PORT = 8444


class NginxCloseGround:
    """devgate behind a real nginx that ends the sensor's connections the way nginx does:
    reloads (a master process, `nginx -s reload`) over HTTPS/1.1, and GOAWAY after its default
    keepalive_requests 1000 over HTTP/2."""

    def __init__(self, build, tmp, procs, net):
        self.build, self.procs, self.net = build, procs, net
        self.dir = os.path.join(tmp, "nginx-closes")
        os.makedirs(self.dir, exist_ok=True)
        make_certificates(self.dir)
        self.front = None

    def start(self, http2):
        self.record = os.path.join(self.dir, f"record-{http2}")
        open(self.record, "w").close()
        out = os.path.join(self.dir, f"devgate-{http2}.out")
        self.gate = self.procs.start(self.net.in_sensor(
            [f"{self.build}/orvane-devgate", "--listen", "127.0.0.1:0", "--hmac-secret", SECRET,
             "--record", self.record, "--quiet"]), out)
        upstream = wait_for_line(out, r"listening on http://(\S+)", 10).group(1)
        with open(FRONT_CONF) as f:
            conf = f.read()
        # nginx's own defaults for how long it keeps a connection: what a deployment meets.
        conf = (conf.replace("master_process off;", "master_process on;")
                .replace("@DIR@", self.dir)
                .replace("@LISTEN@", f"127.0.0.1:{NGINX_FRONT_PORT}")
                .replace("@UPSTREAM@", upstream)
                .replace("@HTTP2@", "http2" if http2 else "")
                .replace("@KEEPALIVE_REQUESTS@", "1000")
                .replace("@KEEPALIVE_TIMEOUT@", "75s")
                .replace("@UPSTREAM_PARAMS@", "")
                .replace("@UPSTREAM_BACKUP@", "")
                .replace("@UNAVAILABLE_SERVER@", ""))
        self.conf = os.path.join(self.dir, "nginx.conf")
        with open(self.conf, "w") as f:
            f.write(conf)
        self.front = self.procs.start(self.net.in_sensor(
            ["nginx", "-e", f"{self.dir}/error.log", "-p", self.dir, "-c", self.conf,
             "-g", "daemon off;"]), os.path.join(self.dir, "nginx.out"))
        deadline = time.monotonic() + 10
        probe = f"exec 3<>/dev/tcp/127.0.0.1/{NGINX_FRONT_PORT}"
        while run(self.net.in_sensor(["bash", "-c", probe]), check=False).returncode != 0:
            if time.monotonic() > deadline or self.front.poll() is not None:
                raise RuntimeError("nginx did not start: " + open(f"{self.dir}/error.log").read())
            time.sleep(0.05)

    def stop(self):
        # The master takes its workers with it on SIGTERM; SIGKILL would leave them listening.
        if self.front is not None:
            self.procs.stop(self.front, signal.SIGTERM)
            self.front = None
        self.procs.stop(self.gate)

    def reload(self):
        run(self.net.in_sensor(["nginx", "-e", f"{self.dir}/error.log", "-p", self.dir,
                                "-c", self.conf, "-s", "reload"]), check=False)

    def run(self, window, rate, seconds, reloads):
        """Events the probe emitted and the collector never got, and the sensor's error lines."""
        argv = [f"{self.build}/orvane-sensor", "-i", SENSOR_IF, "--gate-url",
                f"https://127.0.0.1:{NGINX_FRONT_PORT}", "--max-in-flight", str(window)]
        argv = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                f'mount --bind "$0" {SYSTEM_BUNDLE} && exec "$@"', f"{self.dir}/bundle.pem",
                *argv]
        out = os.path.join(self.dir, f"sensor-{window}-{reloads}.out")
        sensor = self.procs.start(self.net.in_sensor(argv), out, env=sensor_env(self.build))
        wait_for_line(out, re.escape(LOADED + SENSOR_IF), 10)
        lines = LineCounter(self.record)
        before = lines.count()
        c0 = run([f"{self.build}/bench/probe_counters", self.net.sensor, SENSOR_IF]).stdout.split()
        done = {"reloads": 0, "next": time.monotonic() + 1}

        def during():
            if done["reloads"] < reloads and time.monotonic() >= done["next"]:
                self.reload()
                done["reloads"] += 1
                done["next"] += seconds / max(reloads, 1)

        send_udp(self.net, self.build, rate, seconds, during)
        time.sleep(2)  # the last events reach the collector
        c1 = run([f"{self.build}/bench/probe_counters", self.net.sensor, SENSOR_IF]).stdout.split()
        received = lines.count() - before
        lines.close()
        with open(self.record) as f:
            bodies = [line.split(" body=", 1)[1] for line in f if " body=" in line]
        duplicates = len(bodies) - len(set(bodies))
        self.procs.stop(sensor, signal.SIGTERM)
        emitted = int(c1[0]) - int(c0[0])
        errors = lines_with(out, " ERROR ")
        return {"window": window, "emitted": emitted, "received": received,
                "lost": emitted - received, "errors": len(errors), "reloads": done["reloads"],
                "duplicates": duplicates,
                "error_lines": sorted({e.split(" ERROR ", 1)[1].strip() for e in errors})}


def bench_nginx_closes(build, tmp, procs):
    net = Namespaces()
    rows = []
    try:
        g = NginxCloseGround(build, tmp, procs, net)
        g.start(http2=False)
        for window in (1, 8):
            r = g.run(window, NGINX_RELOAD_RATE, NGINX_RELOADS, NGINX_RELOADS)
            r["what"] = f"HTTPS/1.1, {r['reloads']} reloads (`nginx -s reload`)"
            rows.append(r)
            log(f"nginx closes: {r}")
        g.stop()
        g.start(http2=True)
        r = g.run(8, NGINX_GOAWAY_RATE, NGINX_GOAWAY_REQUESTS / NGINX_GOAWAY_RATE, 0)
        r["what"] = "HTTP/2, keepalive_requests 1000 (a GOAWAY every 1,000 requests)"
        rows.append(r)
        log(f"nginx closes: {r}")
        g.stop()
    finally:
        procs.stop_all()
        # Workers outlive a master that died by SIGKILL: none may stay behind.
        run(["pkill", "-f", os.path.join(tmp, "nginx-closes")], check=False)
        net.close()
    return {"rows": rows}


def nginx_lines(n):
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


def zoo_trial(build, tmp, procs, net, model, gate_args, mode, ceiling, rate, seconds,
              transport="https"):
    """One model against one window over `transport`: what the probe emitted, what the collector
    recorded (once and more than once), the sensor's failure lines, the delivered rate."""
    d = os.path.join(tmp, "zoo")
    if not os.path.exists(d):
        os.makedirs(d)
        make_certificates(d)
    name = f"{len(os.listdir(d))}"
    record = os.path.join(d, f"{name}.record")
    times = os.path.join(d, f"{name}.times")
    for path in (record, times):
        open(path, "w").close()
    out = os.path.join(d, f"{name}.gate.out")
    tls = transport == "https"
    gate = procs.start(net.in_sensor(
        [f"{build}/orvane-devgate", "--listen", f"127.0.0.1:{ZOO_PORT}", "--hmac-secret", SECRET,
         "--quiet", "--record", record, "--time-record", times, "--hold-ms", str(ZOO_HOLD_MS)] +
        (["--tls-cert", f"{d}/cert.pem", "--tls-key", f"{d}/key.pem"] if tls else []) +
        gate_args), out)
    url = wait_for_line(out, r"listening on (https?://\S+)", 10).group(1)
    sout = os.path.join(d, f"{name}.sensor.out")
    sensor = procs.start(net.in_sensor(
        [f"{build}/orvane-sensor", "-i", SENSOR_IF, "--gate-url", url] +
        (["--gate-ca-file", f"{d}/ca.pem"] if tls else []) +
        ["--ports", str(PORT), "--max-in-flight", str(ceiling), "--in-flight-mode", mode,
         "--batch-size", "64", "--flush-interval-ms", "50"]), sout, env=sensor_env(build))
    wait_for_line(sout, re.escape(LOADED + SENSOR_IF), 10)
    c0 = run([f"{build}/bench/probe_counters", net.sensor, SENSOR_IF]).stdout.split()
    send_udp(net, build, rate, seconds)
    time.sleep(6)  # what is still in flight or waits at the collector ends, by its time limit
    c1 = run([f"{build}/bench/probe_counters", net.sensor, SENSOR_IF]).stdout.split()
    procs.stop(sensor, signal.SIGTERM)
    procs.stop(gate)
    with open(record) as f:
        bodies = [line.split(" body=", 1)[1] for line in f if " body=" in line]
    # Records the probe made, whether its ring took them or not.
    emitted = sum(int(b) - int(a) for a, b in zip(c0[:4], c1[:4]))
    arrivals = [a for a, _ in read_time_record(times)]
    return {"model": model, "transport": transport, "mode": mode, "ceiling": ceiling,
            "emitted": emitted,
            "received": len(set(bodies)), "duplicates": len(bodies) - len(set(bodies)),
            "lost": emitted - len(set(bodies)),
            "failed": len(lines_with(sout, " ERROR ")),
            "per_s": len(set(bodies)) / seconds if arrivals else 0.0}


OUTAGE_ROWS = (
    # (what, devgate's arguments, pps, seconds, (stop at s, continue at s) or None)
    ("collector starting: 503 for its first 4 s", ["--unavailable-ms", "4000"], 1000, 6, None),
    ("collector hung (SIGSTOP) for 10 s", [], 300, 20, (5, 15)),
)


def outage_trial(build, tmp, procs, net, what, gate_args, rate, seconds, stop):
    """The whole sensor with --outage-hold 20000 and a window of 8 against a collector that
    turns requests away or hangs: emitted, received once and more, lost, failure lines."""
    d = os.path.join(tmp, "zoo")
    if not os.path.exists(d):
        os.makedirs(d)
        make_certificates(d)
    name = f"outage{len(os.listdir(d))}"
    record = os.path.join(d, f"{name}.record")
    open(record, "w").close()
    out = os.path.join(d, f"{name}.gate.out")
    gate = procs.start(net.in_sensor(
        [f"{build}/orvane-devgate", "--listen", f"127.0.0.1:{ZOO_PORT}", "--hmac-secret", SECRET,
         "--quiet", "--tls-cert", f"{d}/cert.pem", "--tls-key", f"{d}/key.pem", "--record",
         record] + gate_args), out)
    url = wait_for_line(out, r"listening on (https://\S+)", 10).group(1)
    sout = os.path.join(d, f"{name}.sensor.out")
    sensor = procs.start(net.in_sensor(
        [f"{build}/orvane-sensor", "-i", SENSOR_IF, "--gate-url", url, "--gate-ca-file",
         f"{d}/ca.pem", "--ports", str(PORT), "--max-in-flight", "8", "--outage-hold", "20000",
         "--batch-size", "64", "--flush-interval-ms", "50"]), sout, env=sensor_env(build))
    wait_for_line(sout, re.escape(LOADED + SENSOR_IF), 10)
    c0 = run([f"{build}/bench/probe_counters", net.sensor, SENSOR_IF]).stdout.split()
    t0 = time.monotonic()
    state = {"stopped": False, "continued": False}

    def during():
        if stop is None:
            return
        now = time.monotonic() - t0
        if not state["stopped"] and now >= stop[0]:
            os.kill(gate.pid, signal.SIGSTOP)
            state["stopped"] = True
        elif state["stopped"] and not state["continued"] and now >= stop[1]:
            os.kill(gate.pid, signal.SIGCONT)
            state["continued"] = True

    send_udp(net, build, rate, seconds, during)
    if state["stopped"] and not state["continued"]:
        os.kill(gate.pid, signal.SIGCONT)
    time.sleep(8)  # the held events go out
    c1 = run([f"{build}/bench/probe_counters", net.sensor, SENSOR_IF]).stdout.split()
    procs.stop(sensor, signal.SIGTERM)
    procs.stop(gate)
    with open(record) as f:
        bodies = [line.split(" body=", 1)[1] for line in f if " body=" in line]
    emitted = sum(int(b) - int(a) for a, b in zip(c0[:4], c1[:4]))
    return {"what": what, "emitted": emitted, "received": len(set(bodies)),
            "duplicates": len(bodies) - len(set(bodies)), "lost": emitted - len(set(bodies)),
            "failed": len(lines_with(sout, " ERROR "))}


def bench_zoo(build, tmp, procs, models=ZOO_MODELS, modes=ZOO_MODES, outages=OUTAGE_ROWS,
              transports=ZOO_TRANSPORTS, rate=None, seconds=None):
    """`rate` and `seconds`, when given, replace each model's own."""
    net = Namespaces()
    rows = []
    outage_rows = []
    try:
        for transport in transports:
            for model, gate_args, model_rate, model_seconds in models:
                for mode, ceiling in modes:
                    r = zoo_trial(build, tmp, procs, net, model, gate_args, mode, ceiling,
                                  rate or model_rate, seconds or model_seconds, transport)
                    r["rate"] = rate or model_rate
                    log(f"zoo: {r}")
                    rows.append(r)
        for what, gate_args, rate, seconds, stop in outages:
            r = outage_trial(build, tmp, procs, net, what, gate_args, rate, seconds, stop)
            r["rate"], r["seconds"] = rate, seconds
            log(f"outage: {r}")
            outage_rows.append(r)
    finally:
        procs.stop_all()
        net.close()
    return {"rows": rows, "outages": outage_rows}


def zoo_lines(z):
    out = []
    for transport in ZOO_TRANSPORTS:
        rows = [r for r in z["rows"] if r.get("transport", "https") == transport]
        if rows:
            out += zoo_table(transport, rows) + [""]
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


def zoo_table(transport, zoo_rows):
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



ENDPOINT_ATTACKERS = (8, 16, 64)
ENDPOINT_SCRAPES = 30
ENDPOINT_PATHS = ("/metrics", "/healthz", "/readyz")
ENDPOINT_RATE = 200  # pps of traffic meanwhile, delivered to a collector on loopback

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


def bench_endpoint(build, tmp, procs):
    """Scrapes of /metrics, /healthz and /readyz, one of each a second, while clients hold
    connections to the endpoint; descriptors and delivery meanwhile."""
    net = Namespaces()
    rows = []
    try:
        g = WindowGround(build, tmp, procs, net)
        gate, url, times = g.gate("endpoint", [])
        sensor, out = g.sensor("endpoint", url, [])
        host, port = WINDOW_METRICS.split(":")
        for n in ENDPOINT_ATTACKERS:
            for mode in ("idle", "byte"):
                attackers = subprocess.Popen(net.in_sensor(
                    ["python3", "-c", ATTACKER, host, port, str(n), mode,
                     str(ENDPOINT_SCRAPES + 2)]), stdout=subprocess.PIPE, text=True)
                time.sleep(1)
                ok = {p: 0 for p in ENDPOINT_PATHS}
                fds = []
                c0 = run([f"{build}/bench/probe_counters", net.sensor, SENSOR_IF]).stdout.split()
                r0 = count_lines(times)
                sender = subprocess.Popen(net.in_peer([
                    f"{build}/bench/udp_sender", SENSOR_ADDR, str(PORT), str(ENDPOINT_RATE),
                    str(ENDPOINT_RATE * ENDPOINT_SCRAPES), str(ENDPOINT_SCRAPES + 10)]),
                    stdout=subprocess.PIPE, text=True)
                for _ in range(ENDPOINT_SCRAPES):
                    t = time.monotonic()
                    for path in ENDPOINT_PATHS:
                        r = run(net.in_sensor(["curl", "-s", "-o", "/dev/null", "-w",
                                               "%{http_code}", "--max-time", "1",
                                               f"http://{WINDOW_METRICS}{path}"]), check=False)
                        ok[path] += r.stdout.strip() == "200"
                    fd = scrape(net, "process_open_fds")
                    if fd is not None:
                        fds.append(fd)
                    time.sleep(max(0, 1 - (time.monotonic() - t)))
                sender.wait()
                connects = int((attackers.communicate()[0] or "0").strip() or 0)
                time.sleep(1)
                c1 = run([f"{build}/bench/probe_counters", net.sensor, SENSOR_IF]).stdout.split()
                emitted = int(c1[0]) - int(c0[0])
                delivered = count_lines(times) - r0
                rows.append({"n": n, "mode": mode, "ok": ok, "connects": connects,
                             "fds": max(fds) if fds else None, "emitted": emitted,
                             "delivered": delivered})
                log(f"endpoint: {rows[-1]}")
    finally:
        procs.stop_all()
        net.close()
    return {"rows": rows}


def endpoint_lines(e):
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


def window_lines(w):
    a, f = w["steady"]
    ok_a = (a["events_per_s"] >= 0.9 * a["limit"] and a["median_ms"] < 1.5 * WINDOW_HOLD_MS
            and a["timed_out"] == 0)
    lines = [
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
        lines.append(
            f"| {'adaptive, ceiling' if adaptive else 'fixed'} {WINDOW_CEILING} |"
            f" {r['events_per_s']:,.0f}/s | {r['limit']:,.0f}/s |"
            f" {r['events_per_s'] / r['limit']:.2f} | {r['window']:.0f} |"
            f" {r['median_ms']:.1f} ms | {r['timed_out']} |"
            + (f" ≥ 0.9, < {1.5 * WINDOW_HOLD_MS:.0f} ms, 0 | {verdict(ok_a)} |" if adaptive
               else " (for comparison) | |"))
    ramp = w["ramp"]
    ok_r = ramp["reached"] and ramp["round_trips"] <= 9
    o = w["outage"]
    lines += [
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
    return lines


# ---------------------------------------------------------------------------------------------
# Report


def machine_line():
    model = "unknown CPU"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    load = os.getloadavg()
    return (f"{model}, {os.cpu_count()} cores, Linux {platform.release()}; "
            f"load average at start {load[0]:.2f}")


def fmt_rate(s):
    return f"{s['median']:,.0f}/s ({s['min']:,.0f}–{s['max']:,.0f})"


def fmt(s, digits=2, unit=""):
    return f"{s['median']:.{digits}f}{unit} ({s['min']:.{digits}f}–{s['max']:.{digits}f})"


def verdict(ok):
    return "met" if ok else "**missed**"


def write_report(path, command, machine, d, e, c, k, t, g, w, n, z, a, ep, rs, elapsed):
    lines = [
        "# Benchmark results",
        "",
        f"Command: `{command}`  ",
        f"Machine: {machine}  ",
        f"Date: {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}; whole run {elapsed:.0f} s",
        "",
        "Each figure: median of the runs, spread (min–max) in brackets, n runs. Ratios are "
        "computed per run against the limit measured in that same run, then the median taken. "
        "The machine has 2 cores shared with other work, so the spread is part of the result.",
        "",
        "| # | Figure | Measured | Limit (same run) | Ratio | Target | |",
        "|---|---|---|---|---|---|---|",
    ]
    row = lines.append
    row(f"| 1 | Delivery: `flush` to devgate, events/s (n={d['flush']['n']}) | {fmt_rate(d['flush'])}"
        f" | wrk -c1 -t1: {fmt_rate(d['wrk'])} | {fmt(d['vs_wrk'])} | ≥ 0.95"
        f" | {verdict(d['vs_wrk']['median'] >= 0.95)} |")
    row(f"| 1 | Delivery with `--max-in-flight 8`: `flush` to devgate, events/s"
        f" (n={d['flush8']['n']}) | {fmt_rate(d['flush8'])} | wrk -c8 -t1: {fmt_rate(d['wrk8'])}"
        f" | {fmt(d['vs_wrk8'])} | ≥ 0.80 | {verdict(d['vs_wrk8']['median'] >= 0.80)} |")
    row(f"| 1 | Delivery against the curl tool (one process, one kept-alive connection) | "
        f"{fmt_rate(d['flush'])} | curl: {fmt_rate(d['curl'])} | {fmt(d['vs_curl'])} | > 1"
        f" | {verdict(d['vs_curl']['median'] > 1)} |")
    row(f"| 2 | Encode + sign, ns/event (n={e['ours']['n']}) | {fmt(e['ours'], 0, ' ns')} | "
        f"OpenSSL HMAC-SHA256, keyed context reused: {fmt(e['bare'], 0, ' ns')} | "
        f"{fmt(e['ratio'])} | ≤ 1.30 | {verdict(e['ratio']['median'] <= 1.30)} |")
    row(f"| 2 | (for scale) OpenSSL one-call `HMAC()` | | {fmt(e['oneshot'], 0, ' ns')} | | | |")
    row(f"| 3 | Capture: decode + channel send + batching loop, one core (n={c['channel']['n']}) | "
        f"{fmt_rate(c['channel'])} | decode alone: {fmt_rate(c['decode'])} | {fmt(c['ratio'], 3)}"
        f" | — | |")
    c6 = c["ipv6"]
    row(f"| 3 | The same with IPv6 records (eight four-digit groups, the longest text) "
        f"(n={c6['channel']['n']}) | {fmt_rate(c6['channel'])} | decode alone: "
        f"{fmt_rate(c6['decode'])} | {fmt(c6['ratio'], 3)} | — | |")
    row(f"| 3 | Decode cost per record, IPv6 against IPv4 (decode alone, same runs) | "
        f"{1e9 / c6['decode']['median']:.0f} ns | IPv4: {1e9 / c['decode']['median']:.0f} ns | "
        f"{c['decode']['median'] / c6['decode']['median']:.2f} | — | |")
    row(f"| 4 | Kernel to collector: highest loss-free rate, {TRIAL_SECONDS} s bursts "
        f"(n={k['rate']['n']}) | {fmt_rate(k['rate'])} | delivery limit above: "
        f"{d['flush']['median']:,.0f}/s | {k['rate']['median'] / d['flush']['median']:.2f} | — |"
        f" {k['confirm_loss_free']}/3 repeats at {k['best']:,} pps loss-free |")
    row(f"| 4 | Loss at 1x / 2x / 10x that rate ({k['best']:,} / {2 * k['best']:,} / "
        f"{10 * k['best']:,} pps, n=3) | {fmt(k['loss_1x'], 3)} / {fmt(k['loss_2x'], 3)} / "
        f"{fmt(k['loss_10x'], 3)} | | | — | |")
    row(f"| 5 | Resident memory idle (VmRSS; n={k['idle_rss_kib']['n']}) | "
        f"{fmt(k['idle_rss_kib'], 0, ' KiB')} | floor: {fmt(k['floor_rss_kib'], 0, ' KiB')} | "
        f"{k['idle_rss_kib']['median'] / k['floor_rss_kib']['median']:.2f} | — | |")
    row(f"| 5 | Resident memory under load (VmRSS peak at {k['best']:,} pps, n=3) | "
        f"{fmt(k['load_rss_kib'], 0, ' KiB')} | floor: {fmt(k['floor_rss_kib'], 0, ' KiB')} | "
        f"{k['load_rss_kib']['median'] / k['floor_rss_kib']['median']:.2f} | < 8192 KiB"
        f" | {verdict(k['load_rss_kib']['median'] < 8192)}"
        f"{' (the floor alone is above it)' if k['floor_rss_kib']['median'] >= 8192 else ''} |")
    row(f"| 5 | Anonymous part of it (RssAnon: heap, stacks, rings), idle / under load | "
        f"{fmt(k['idle_anon_kib'], 0, ' KiB')} / {fmt(k['load_anon_kib'], 0, ' KiB')} | floor: "
        f"{fmt(k['floor_anon_kib'], 0, ' KiB')} | | — | |")
    row(f"| 5 | CPU seconds per 100,000 delivered events (n=3) | {fmt(k['cpu_per_100k'], 2, ' s')}"
        f" | | | — | |")
    row(f"| 5 | Idle CPU over {IDLE_SECONDS} s (n={k['idle_cpu_pct']['n']}) | "
        f"{fmt(k['idle_cpu_pct'], 3, ' %')} | | | < 0.5 % | "
        f"{verdict(k['idle_cpu_pct']['median'] < 0.5)} |")
    row(f"| 5 | Start-up, exec to \"{LOADED}\" (n={k['startup_ms']['n']}) | "
        f"{fmt(k['startup_ms'], 1, ' ms')} | floor: {fmt(k['floor_startup_ms'], 1, ' ms')} | "
        f"{fmt(k['startup_ratio'])} | < 50 ms | {verdict(k['startup_ms']['median'] < 50)} |")
    row(f"| 6 | Heap allocations per event, capture path, in-process (reader thread) | "
        f"{fmt(c['capture_allocs'], 4)} | | | 0 | {verdict(c['capture_allocs']['max'] == 0)} |")
    row(f"| 6 | The same with IPv6 records | {fmt(c6['capture_allocs'], 4)} | | | 0 | "
        f"{verdict(c6['capture_allocs']['max'] == 0)} |")
    row(f"| 6 | Heap allocations per event, batching loop, in-process (main thread) | "
        f"{fmt(c['loop_allocs'], 4)} | | | 0 | {verdict(c['loop_allocs']['max'] == 0)} |")
    row(f"| 6 | Heap allocations per event, encode + sign | {fmt(e['allocs'], 2)} | | | 0 | "
        f"{verdict(e['allocs']['max'] == 0)} |")
    row(f"| 6 | Heap allocations per event, `flush`: ours / inside libcurl | "
        f"{fmt(d['own_allocs'], 3)} / {fmt(d['curl_allocs'], 2)} | | | ours 0 | "
        f"{verdict(d['own_allocs']['max'] == 0)} |")
    for run_allocs in k["allocs"]:
        capture_ok = run_allocs["capture"] == 0
        row(f"| 6 | Running sensor at {run_allocs['rate']:,} pps ({run_allocs['delivered']:,} events): capture "
            f"threads / main thread ours / main thread inside libcurl | {run_allocs['capture']:.4f} "
            f"({run_allocs['capture_count']} in all) / {run_allocs['forward_own']:.4f} ({run_allocs['own_count']} in all) / "
            f"{run_allocs['forward_curl']:.2f} | | | 0 / 0 / — | "
            f"{verdict(capture_ok and run_allocs['forward_own'] == 0)} |")
    lines += ["", "## Distance", ""] + distance_lines(t)
    lines += ["", "## Ledger", ""] + ledger_lines(g)
    lines += ["", "## Adaptive window and outage", ""] + window_lines(w)
    lines += ["", "## nginx ending the sensor's connections", ""] + nginx_lines(n)
    lines += ["", "## Collectors that push back, against fixed and adaptive windows", ""]
    lines += zoo_lines(z)
    lines += ["", "## Under attack", ""] + attack_lines(a)
    lines += ["", "## Clients holding the metrics endpoint", ""] + endpoint_lines(ep)
    lines += ["", "## Restarts", ""] + restarts_lines(rs)
    lines += [
        "",
        "Notes:",
        "",
        "- Delivery: each tool sends the same signed body to the same orvane-devgate on loopback,"
        " one request at a time over one kept-alive connection; `flush` sends batches of 10"
        " (the default batch size) and is timed inside `flush`. With 8 in flight, `flush` keeps"
        " up to 8 requests open on up to 8 kept-alive connections and is timed from the first"
        " batch to the end of the last request, against wrk with 8 connections on one thread. The curl tool runs once per"
        " measurement with all transfers in one process (its connection reuse is checked).",
        "- Encode + sign: Google Benchmark repetitions, interleaved at random; the limit keys one"
        " OpenSSL HMAC context once and re-initialises it per message, its fastest public form.",
        "- Capture: reader task on a worker thread, batching loop on the main thread, both pinned"
        " to one CPU; the limit decodes the same records and moves each event into a plain array."
        " The IPv6 rows run the same with IPv6 packet records; the decode cost per record is the"
        " inverse of the decode-alone rate (a decode and a move into the array).",
        "- Kernel to collector: UDP datagrams from the peer namespace to a monitored port; an"
        " event counts as delivered when devgate recorded it; loss is 1 − delivered / records"
        " the probe saw (emitted + dropped at the ring). Loss-free: nothing dropped at the ring"
        " and every emitted record recorded by devgate.",
        "- Cost: RSS from /proc (VmRSS, and RssAnon for the anonymous part), peak sampled every"
        " 50 ms during the load; CPU from every thread's schedstat. Start-up runs in the sensor's"
        " namespace, from fork+exec to the line on its standard output.",
        "- Floor (bench/floor): a program linked against the same shared libraries (libcurl with"
        " its 30-odd dependencies, OpenSSL, libbpf, {fmt}) that sets up libcurl and its TLS as the"
        " sensor does and then does nothing; start-up to its first line, and its VmRSS. Its"
        " start-up runs interleaved with the sensor's.",
        "- Allocations: every allocating C entry point (malloc, calloc, realloc, aligned_alloc,"
        " posix_memalign, memalign, valloc) is counted, since asio takes handler memory from"
        " aligned_alloc. In the running sensor the counter is preloaded; calls inside libcurl's"
        " transfer functions are libcurl's. Counted after a warm-up from every CPU.",
        "- Distance: the kernel-to-collector set-up above, with devgate holding each answer for"
        " the time given (`--hold-ms`) and the sensor started with `--max-in-flight N`. HTTP/2:"
        " nginx (tests/support/h2front.nginx.conf) terminates TLS in the sensor's namespace,"
        " negotiates h2 by ALPN and passes each request to the same devgate over kept-alive"
        " HTTP/1.1; the sensor trusts its test CA through the system bundle, replaced in a mount"
        " namespace of the sensor's own.",
    ]
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


# ---------------------------------------------------------------------------------------------
# 9. Under attack: one source floods a monitored port while ten quiet ones send a few SYNs each;
# the same with the limit per source, and with the collector's "block" enforced. And the probe's
# own cost per packet for both checks, under BPF_PROG_TEST_RUN.

ATTACK_RATE = 30_000
ATTACK_SECONDS = 5
ATTACK_QUIET = [f"198.18.0.{10 + i}" for i in range(10)]
ATTACK_SYNS = 20
ATTACK_QUIET_PORT = 3000
FLOOD_SOURCE = "198.18.0.2"
TRAFFIC_SCRIPT = os.path.join(SCRIPTS, "send_traffic.py")


def wall_us_of(line):
    """The wall-clock time of a sensor log line, in microseconds since the epoch."""
    m = re.match(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)\.(\d{6})Z", line)
    if not m:
        return None
    t = time.strptime(m.group(1), "%Y-%m-%dT%H:%M:%S")
    return calendar.timegm(t) * 1_000_000 + int(m.group(2))


def veth_tx_dropped(net):
    r = run(["ip", "-n", net.peer, "-j", "-s", "link", "show", "veth-p"])
    return json.loads(r.stdout)[0]["stats64"]["tx"]["dropped"]


def attack_trial(build, tmp, procs, net, name, sensor_args, gate_args):
    record = os.path.join(tmp, f"attack-{name}.record")
    open(record, "w").close()
    gate_out = os.path.join(tmp, f"attack-{name}.gate.out")
    gate = procs.start(net.in_sensor(
        [f"{build}/orvane-devgate", "--listen", "127.0.0.1:0", "--hmac-secret", SECRET,
         "--record", record, "--quiet"] + gate_args), gate_out)
    url = wait_for_line(gate_out, r"listening on (http://\S+)", 10).group(1)
    out = os.path.join(tmp, f"attack-{name}.sensor.out")
    sensor = procs.start(net.in_sensor(
        [f"{build}/orvane-sensor", "-i", SENSOR_IF, "--gate-url", url, "--max-in-flight", "8"]
        + sensor_args), out, env=sensor_env(build))
    wait_for_line(out, re.escape(LOADED + SENSOR_IF), 10)

    def counters():
        r = run([f"{build}/bench/probe_counters", net.sensor, SENSOR_IF])
        return [int(x) for x in r.stdout.split()]

    time.sleep(1)
    idle0, idle_t0 = cpu_ns(sensor.pid), time.monotonic()
    time.sleep(2)
    idle_rate = (cpu_ns(sensor.pid) - idle0) / (time.monotonic() - idle_t0)
    c0, tx0 = counters(), veth_tx_dropped(net)
    # Real-time priority: on a machine busy with the flood, a plain poller is late by ms.
    watcher = subprocess.Popen(["chrt", "-f", "10", f"{build}/bench/probe_counters", net.sensor,
                                SENSOR_IF, "--watch", "6"], stdout=subprocess.PIPE, text=True)
    if watcher.stdout.readline().strip() != "ready":
        raise RuntimeError("the probe's COUNTERS could not be watched")
    rate = ATTACK_SYNS / ATTACK_SECONDS
    quiet = [subprocess.Popen(net.in_peer(
        ["python3", TRAFFIC_SCRIPT, "--from", src, "tcp", SENSOR_ADDR, str(ATTACK_QUIET_PORT),
         str(ATTACK_SYNS), str(rate)]), stdout=subprocess.DEVNULL) for src in ATTACK_QUIET]
    t_start = time.monotonic()
    flood = subprocess.Popen(net.in_peer(
        [f"{build}/bench/udp_sender", SENSOR_ADDR, str(PORT), str(ATTACK_RATE),
         str(ATTACK_RATE * ATTACK_SECONDS), str(ATTACK_SECONDS + 10)]),
        stdout=subprocess.PIPE, text=True)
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
    last, still = -1, time.monotonic()
    while time.monotonic() - still < 3:
        delivered = count_lines(record)
        c = counters()
        if delivered >= c[0] + c[2] - c0[0] - c0[2]:
            break
        if delivered != last:
            last, still = delivered, time.monotonic()
        time.sleep(0.1)
    c1, tx1 = counters(), veth_tx_dropped(net)
    if watcher.poll() is None:
        watcher.kill()
    watcher.wait()
    by_source = {}
    with open(record) as f:
        for line in f:
            m = re.search(r'"src_ip":"([^"]+)"', line)
            if m:
                by_source[m.group(1)] = by_source.get(m.group(1), 0) + 1
    d = [b - a for a, b in zip(c0, c1)]
    result = {
        "name": name, "sent": sent, "seconds": t_end - t_start,
        "quiet": sum(by_source.get(src, 0) for src in ATTACK_QUIET),
        "flood_delivered": by_source.get(FLOOD_SOURCE, 0),
        "requests": count_lines(record),
        "emitted": d[0], "refused": d[1], "suppressed": d[4], "banned_dropped": d[6],
        # Packets that reached the probe on the monitored ports: the flood and the quiet SYNs,
        # less what the peer's veth dropped before the sensor's side (a full backlog).
        "seen": sent + ATTACK_SYNS * len(ATTACK_QUIET) - (tx1 - tx0),
        "veth_dropped": tx1 - tx0,
    }
    if "us" in first_drop:
        with open(out) as f:
            verdicts = [l for l in f if f"OrvaneGate verdict ip={FLOOD_SOURCE} " in l]
        with open(out) as f:
            bans = [l for l in f if f"source banned ip={FLOOD_SOURCE} " in l]
        verdict_us = wall_us_of(verdicts[0]) if verdicts else None
        if verdict_us is not None:
            result["verdict_to_drop_ms"] = (first_drop["us"] - verdict_us) / 1000
            if bans:
                result["verdict_to_ban_line_ms"] = (wall_us_of(bans[0]) - verdict_us) / 1000
        banned_s = t_end - first_drop["t"]
        if banned_s > 0.5:
            busy = (cpu_end - first_drop["cpu"]) / banned_s
            result["banned_cpu_pct"] = max(0.0, busy - idle_rate) / 1e7
    procs.stop(sensor)
    procs.stop(gate)
    return result


def bench_attack(build, tmp, procs, runs):
    log("under attack: one flooding source, ten quiet ones")
    net = Namespaces()
    try:
        for src in ATTACK_QUIET:
            run(["ip", "-n", net.peer, "addr", "add", f"{src}/24", "dev", "veth-p"])
        out = {"plain": [], "limit": [], "block": []}
        for _ in range(runs):
            out["plain"].append(attack_trial(build, tmp, procs, net, "plain", [], []))
            out["limit"].append(attack_trial(build, tmp, procs, net, "limit",
                                             ["--source-rate", "10", "--source-burst", "20"], []))
            out["block"].append(attack_trial(
                build, tmp, procs, net, "block",
                ["--source-rate", "10", "--source-burst", "20", "--enforce-block"],
                ["--block-ip", FLOOD_SOURCE]))
            for k in out:
                r = out[k][-1]
                log(f"    {k}: quiet {r['quiet']}/200, flood delivered {r['flood_delivered']},"
                    f" requests {r['requests']}, emitted {r['emitted']} suppressed"
                    f" {r['suppressed']} refused {r['refused']} banned {r['banned_dropped']}"
                    f" seen {r['seen']}")
    finally:
        net.close()
    r = run([f"{build}/bench/xdp_cost", f"{build}/orvane-ebpf.o",
             f"{build}/bench/orvane-ebpf-baseline.o", "1000000"])
    costs = [json.loads(r.stdout)]
    for _ in range(runs - 1):
        costs.append(json.loads(run([f"{build}/bench/xdp_cost", f"{build}/orvane-ebpf.o",
                                     f"{build}/bench/orvane-ebpf-baseline.o", "1000000"]).stdout))
    out["xdp"] = costs
    out["forged"] = bench_forged(build, tmp, procs)
    return out


# Forged sources: what an attacker who writes any source address into its packets can do to the
# limit and the bans (raw frames from tests/frame_sender), each row with COUNTERS exact.

FORGED_METRICS = "127.0.0.1:19467"
QUIET_FORGED = [f"198.18.0.{10 + i}" for i in range(10)]


def frame_sender(build, net, src, dst, port, count, rate, tcp=None, seed=1):
    argv = [f"{build}/frame_sender", "veth-p", "--src", src, "--dst", dst, "--port",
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


class ForgedTrial:
    """A collector and a sensor in `net` for one row; read its counters, metrics and record."""

    def __init__(self, build, tmp, procs, net, name, sensor_args, gate_args):
        self.build, self.net, self.procs = build, net, procs
        self.record = os.path.join(tmp, f"forged-{name}.record")
        open(self.record, "w").close()
        gate_out = os.path.join(tmp, f"forged-{name}.gate.out")
        self.gate = procs.start(net.in_sensor(
            [f"{build}/orvane-devgate", "--listen", "127.0.0.1:0", "--hmac-secret", SECRET,
             "--record", self.record, "--quiet"] + gate_args), gate_out)
        url = wait_for_line(gate_out, r"listening on (http://\S+)", 10).group(1)
        self.out = os.path.join(tmp, f"forged-{name}.sensor.out")
        self.sensor = procs.start(net.in_sensor(
            [f"{build}/orvane-sensor", "-i", SENSOR_IF, "--gate-url", url, "--ports", str(PORT),
             "--metrics-listen", FORGED_METRICS] + sensor_args), self.out, env=sensor_env(build))
        wait_for_line(self.out, re.escape(LOADED + SENSOR_IF), 10)

    def counters(self):
        r = run([f"{self.build}/bench/probe_counters", self.net.sensor, SENSOR_IF])
        return [int(x) for x in r.stdout.split()]

    def settle(self, quiet_for=3, at_most=60):
        """Until the collector has every record the probe emitted, or nothing moves for a while."""
        last, still, deadline = -1, time.monotonic(), time.monotonic() + at_most
        while time.monotonic() - still < quiet_for and time.monotonic() < deadline:
            c = self.counters()
            delivered = count_lines(self.record)
            if delivered >= c[0] + c[2]:
                return
            if delivered != last:
                last, still = delivered, time.monotonic()
            time.sleep(0.1)

    def metric(self, sample):
        text = run(self.net.in_sensor(["curl", "-sS", "--max-time", "2",
                                       f"http://{FORGED_METRICS}/metrics"])).stdout
        for line in text.splitlines():
            if line.startswith(sample + " "):
                return int(float(line.split()[-1]))
        return None

    def by_source(self):
        by = {}
        with open(self.record) as f:
            for line in f:
                m = re.search(r'"src_ip":"([^"]+)"', line)
                if m:
                    by[m.group(1)] = by.get(m.group(1), 0) + 1
        return by

    def lines(self, needle):
        with open(self.out) as f:
            return [l for l in f if needle in l]

    def stop(self):
        self.procs.stop(self.sensor)
        self.procs.stop(self.gate)


def exact(c0, c1, seen, slots=(0, 1, 4, 7)):
    """Whether every packet the probe saw on the monitored port landed in exactly one slot."""
    d = [b - a for a, b in zip(c0, c1)]
    return sum(d[i] for i in slots) == seen, d


def forged_rotation(build, tmp, procs, net, src, name):
    t = ForgedTrial(build, tmp, procs, net, name,
                    ["--source-rate", "10", "--source-burst", "20", "--max-in-flight", "8"], [])
    c0 = t.counters()
    began = time.monotonic()
    sent = sent_by([frame_sender(build, net, src, "2001:2::1", PORT, 80_000, 10_000)])
    seconds = time.monotonic() - began
    t.settle()
    ok, d = exact(c0, t.counters(), sent)
    by = t.by_source()
    t.stop()
    return {"sent": sent, "seconds": seconds, "events": sum(by.values()), "sources": len(by),
            "suppressed": d[4], "refused": d[1], "exact": ok}


def forged_flood(build, tmp, procs, net, name, budget):
    args = ["--source-rate", "10", "--source-burst", "20", "--max-in-flight", "8"]
    if budget:
        args += ["--total-rate", "200", "--total-burst", "400"]
    t = ForgedTrial(build, tmp, procs, net, name, args, [])
    # The quiet sources are known before the flood: one event each.
    sent_by([frame_sender(build, net, q, SENSOR_ADDR, PORT, 1, 0) for q in QUIET_FORGED])
    t.settle()
    primed = t.by_source()
    c0 = t.counters()
    began = time.monotonic()
    senders = [frame_sender(build, net, "10.0.0.0/15", SENSOR_ADDR, PORT, 125_000, 25_000)]
    senders += [frame_sender(build, net, q, SENSOR_ADDR, PORT, 20, 4, seed=i + 2)
                for i, q in enumerate(QUIET_FORGED)]
    sent = sent_by(senders)
    seconds = time.monotonic() - began
    t.settle()
    ok, d = exact(c0, t.counters(), sent)
    by = t.by_source()
    t.stop()
    quiet = sum(by.get(q, 0) - primed.get(q, 0) for q in QUIET_FORGED)
    flood = sum(n for ip, n in by.items() if ip.startswith("10."))
    return {"sent": sent, "seconds": seconds, "quiet": quiet, "flood": flood,
            "flood_per_s": flood / seconds, "over_total": d[7], "suppressed": d[4],
            "refused": d[1], "exact": ok}


def forged_churn(build, tmp, procs, net):
    t = ForgedTrial(build, tmp, procs, net, "churn",
                    ["--enforce-block", "--ban-seconds", "600", "--max-in-flight", "16",
                     "--batch-size", "100"], ["--verdict", "block"])
    first = "198.18.0.50"
    sent_by([frame_sender(build, net, first, SENSOR_ADDR, PORT, 1, 0)])
    wait_for_line(t.out, re.escape(f"source banned ip={first} "), 10)
    began = time.monotonic()
    sent_by([frame_sender(build, net, "10.0.0.0/8", SENSOR_ADDR, PORT, 10_000, 2_000)])
    t.settle(quiet_for=5, at_most=120)
    seconds = time.monotonic() - began
    c0 = t.counters()
    sent_by([frame_sender(build, net, first, SENSOR_ADDR, PORT, 5, 0)])
    time.sleep(0.3)
    c1 = t.counters()
    result = {"seconds": seconds, "made": t.metric("orvane_bans_total"),
              "active": t.metric("orvane_bans_active"),
              "refused_full": t.metric('orvane_bans_refused_total{reason="table full"}'),
              "first_dropped": c1[6] - c0[6], "first_events": t.by_source().get(first, 0),
              "full_lines": len(t.lines("the ban table is full"))}
    t.stop()
    return result


FORGED_PROTECTED = [("default gateway", "198.18.0.254"), ("IPv6 default gateway", "2001:2:0:1::fe"),
                    ("name server", "198.18.0.53"), ("IPv6 name server", "2001:2:0:2::53")]


def forged_protected(build, tmp, procs, net):
    run(["ip", "-n", net.sensor, "route", "replace", "default", "via", "198.18.0.254"])
    run(["ip", "-n", net.sensor, "-6", "route", "replace", "default", "via", "2001:2:0:1::fe",
         "dev", SENSOR_IF, "onlink"])
    os.makedirs(f"/etc/netns/{net.sensor}", exist_ok=True)
    with open(f"/etc/netns/{net.sensor}/resolv.conf", "w") as f:
        f.write("nameserver 198.18.0.53\nnameserver 2001:2:0:2::53\n")
    try:
        t = ForgedTrial(build, tmp, procs, net, "protected",
                        ["--enforce-block", "--batch-size", "1"], ["--verdict", "block"])
        c0 = t.counters()
        senders = [frame_sender(build, net, a, "2001:2::1" if ":" in a else SENSOR_ADDR, PORT, 3, 0)
                   for _, a in FORGED_PROTECTED]
        senders.append(frame_sender(build, net, "198.18.0.77", SENSOR_ADDR, PORT, 1, 0))
        sent = sent_by(senders)
        t.settle()
        time.sleep(0.5)
        banned = [l for l in t.lines("source banned ip=")]
        result = {"sent": sent,
                  "protected_bans": sum(1 for l in banned
                                        if any(f"ip={a} " in l for _, a in FORGED_PROTECTED)),
                  "neighbour_bans": sum(1 for l in banned if "ip=198.18.0.77 " in l),
                  "refused": {r: t.metric(f'orvane_bans_refused_total{{reason="{r}"}}')
                              for r in ("gateway", "name server")}}
        ok, _ = exact(c0, t.counters(), sent, slots=(0, 1, 6))
        result["exact"] = ok
        t.stop()
        return result
    finally:
        run(["ip", "-n", net.sensor, "route", "del", "default"], check=False)
        run(["ip", "-n", net.sensor, "-6", "route", "del", "default"], check=False)
        run(["rm", "-rf", f"/etc/netns/{net.sensor}"], check=False)


def forged_scans(build, tmp, procs, net):
    t = ForgedTrial(build, tmp, procs, net, "scans", ["--enforce-block", "--batch-size", "1"],
                    ["--block-ip", "198.18.0.2", "--reason", "scan"])
    sent_by([frame_sender(build, net, "198.18.0.2", SENSOR_ADDR, PORT, 1, 0)])
    wait_for_line(t.out, re.escape("source banned ip=198.18.0.2 "), 10)
    t.settle()
    c0, requests0 = t.counters(), count_lines(t.record)
    lines0 = len(t.lines(" WARN ")) + len(t.lines(" INFO "))
    sent = sent_by([frame_sender(build, net, "198.18.0.2", SENSOR_ADDR, 9999, 2000, 2000,
                                 tcp="FPU")])
    time.sleep(1)
    c1 = t.counters()
    result = {"sent": sent, "requests": count_lines(t.record) - requests0,
              "security_emitted": c1[2] - c0[2], "banned_dropped": c1[6] - c0[6],
              "lines": len(t.lines(" WARN ")) + len(t.lines(" INFO ")) - lines0}
    t.stop()
    return result


def bench_forged(build, tmp, procs):
    log("under attack: forged sources")
    net = Namespaces()
    try:
        out = {
            "rotation": forged_rotation(build, tmp, procs, net, "2001:2::/64", "rotation"),
            "rotation_fixed": forged_rotation(build, tmp, procs, net, "2001:2::2", "fixed"),
            "flood_limit": forged_flood(build, tmp, procs, net, "flood-limit", False),
            "flood_budget": forged_flood(build, tmp, procs, net, "flood-budget", True),
            "churn": forged_churn(build, tmp, procs, net),
            "scans": forged_scans(build, tmp, procs, net),
            "protected": forged_protected(build, tmp, procs, net),
        }
    finally:
        net.close()
    for k, v in out.items():
        log(f"    {k}: {v}")
    return out


def forged_lines(f):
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


def attack_lines(a):
    def col(rows, key):
        values = [r[key] for r in rows if key in r]
        return stats(values) if values else {"n": 0}

    lines = [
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
        lines.append(
            f"| {label} (n={len(rows)}) | {fmt(col(rows, 'quiet'), 0)} | "
            f"{fmt(col(rows, 'flood_delivered'), 0)} | {fmt(col(rows, 'requests'), 0)} | "
            f"{'exact' if exact else '**not exact**'} in every run"
            f" ({fmt(col(rows, 'emitted'), 0)} + {fmt(col(rows, 'suppressed'), 0)} + "
            f"{fmt(col(rows, 'refused'), 0)} + {fmt(col(rows, 'banned_dropped'), 0)} ="
            f" {fmt(col(rows, 'seen'), 0)}) | "
            f"{fmt(drop, 2, ' ms') if drop['n'] else '—'}"
            f"{' (' + fmt(ban_line, 2, ' ms') + ')' if ban_line['n'] else ''} | "
            f"{fmt(cpu, 2, ' %') if cpu['n'] else '—'} |")
    lines += [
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
    lines += [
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
        lines += forged_lines(a["forged"])
    return lines


# ---------------------------------------------------------------------------------------------
# 11. Restarts: what a restart of the sensor costs in records with `--hand-over off` and
# `fdstore` (a supervisor of the bench's own keeps the descriptors as systemd's store does), ten
# in a row, a kill -9, the interface deleted and made again; and what a ring buffer costs against
# a perf event array, per record in the kernel and as the highest loss-free rate.

RESTART_RATE = 5000
RESTART_SECONDS = 6
# What a run killed at once can hold and not have delivered (batch 20, one request in flight).
KILL_BOUND = 1000 + 20 + 1 + 4 * 10


class Supervisor:
    """A service manager of the bench's own, never systemd: a thread reads the notify socket
    (FDSTORE=1 with the descriptors attached, FDNAME=, FDSTOREREMOVE=1) and keeps what is
    stored; argv() hands it to the next start as LISTEN_FDS, LISTEN_FDNAMES and LISTEN_PID."""

    def __init__(self, path):
        import fcntl
        self.fcntl = fcntl  # only here: the rest of the bench has no use for it
        self.path = path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.sock.settimeout(0.05)
        self.stored = []  # [name, fd], fds above 100 so that 3, 4, ... stay free for the move
        self.lock = threading.Lock()
        self.done = False
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        while not self.done:
            try:
                msg, anc, _, _ = self.sock.recvmsg(4096, socket.CMSG_SPACE(16 * 4))
            except (socket.timeout, TimeoutError):
                continue
            except OSError:
                return
            fds = []
            for level, kind, data in anc:
                if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
                    fds += list(memoryview(data)[:len(data) - len(data) % 4].cast("i"))
            fields = dict(l.split("=", 1) for l in msg.decode(errors="replace").splitlines()
                          if "=" in l)
            name = fields.get("FDNAME", "stored")
            with self.lock:
                if fields.get("FDSTOREREMOVE") == "1":
                    for n, fd in [x for x in self.stored if x[0] == name]:
                        os.close(fd)
                    self.stored = [x for x in self.stored if x[0] != name]
                for fd in fds:
                    if fields.get("FDSTORE") == "1":
                        self.stored.append(
                            [name, self.fcntl.fcntl(fd, self.fcntl.F_DUPFD_CLOEXEC, 100)])
                    os.close(fd)

    # Puts the descriptors given (all above 100) at 3, 4, ..., names itself in LISTEN_PID and
    # becomes `argv`: `ip netns exec` execs the sensor, so the pid stays the sensor's.
    HAND = ("import os, sys\n"
            "n = int(sys.argv[1])\n"
            "for i, fd in enumerate(sys.argv[2:2 + n]):\n"
            "    os.dup2(int(fd), 3 + i)\n"
            "    os.close(int(fd))\n"
            "os.environ['LISTEN_PID'] = str(os.getpid())\n"
            "os.execvp(sys.argv[2 + n], sys.argv[2 + n:])\n")

    def argv(self, argv):
        """`argv` wrapped to receive what is stored at 3, 4, ...; its environment; the fds."""
        with self.lock:
            items = list(self.stored)
        env = {"NOTIFY_SOCKET": self.path}
        if not items:
            return argv, env, []
        env["LISTEN_FDS"] = str(len(items))
        env["LISTEN_FDNAMES"] = ":".join(n for n, _ in items)
        fds = [fd for _, fd in items]
        return (["python3", "-c", self.HAND, str(len(fds))] + [str(fd) for fd in fds] + argv,
                env, fds)

    def close(self):
        self.done = True
        self.thread.join()
        with self.lock:
            for _, fd in self.stored:
                os.close(fd)
            self.stored = []
        self.sock.close()
        os.unlink(self.path)


class RestartGround:
    """A collector and a sensor that is stopped and started again, with or without a hand-over,
    while udp_sender sends; every datagram carries a record of its own (the probe's ts)."""

    def __init__(self, build, tmp, net, name, mode, hold_ms=0, window=1, probe=None,
                 sensor_bin=None):
        self.build, self.tmp, self.net, self.mode = build, tmp, net, mode
        # Another build's sensor (--sensor, to compare builds) knows no --hand-over: it runs as
        # it is.
        self.sensor_bin = sensor_bin
        # Another build's sensor reads the probe built with it.
        self.probe = probe or (os.path.join(os.path.dirname(sensor_bin), "orvane-ebpf.o")
                               if sensor_bin else f"{build}/orvane-ebpf.o")
        self.window = window
        self.record = os.path.join(tmp, f"restart-{name}.record")
        open(self.record, "w").close()
        out = os.path.join(tmp, f"restart-{name}-gate.out")
        self.gate = subprocess.Popen(net.in_sensor(
            [f"{build}/orvane-devgate", "--listen", "127.0.0.1:0", "--hmac-secret", SECRET,
             "--record", self.record, "--quiet", "--hold-ms", str(hold_ms)]),
            stdout=open(out, "w"), stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.url = wait_for_line(out, r"listening on (http://\S+)", 10).group(1)
        self.supervisor = (Supervisor(os.path.join(tmp, f"restart-{name}.notify"))
                           if mode == "fdstore" else None)
        self.name, self.runs, self.sensor = name, [], None

    def start(self):
        out = os.path.join(self.tmp, f"restart-{self.name}-{len(self.runs)}.out")
        argv = self.net.in_sensor(
            [self.sensor_bin or f"{self.build}/orvane-sensor", "-i", SENSOR_IF, "--gate-url",
             self.url, "--ports", str(PORT), "--batch-size", "20", "--flush-interval-ms", "50",
             "--max-in-flight", str(self.window)]
            + ([] if self.sensor_bin else ["--hand-over", self.mode]))
        env = sensor_env(self.build, {"ORVANE_EBPF_OBJ": self.probe})
        fds = []
        if self.supervisor:
            argv, extra, fds = self.supervisor.argv(argv)
            env.update(extra)
        t0 = time.monotonic()
        self.sensor = subprocess.Popen(argv, stdout=open(out, "w"), stderr=subprocess.STDOUT,
                                       stdin=subprocess.DEVNULL, env=env, pass_fds=fds)
        wait_for_line(out, re.escape(LOADED + SENSOR_IF), 15)
        self.runs.append({"out": out, "start_ms": (time.monotonic() - t0) * 1000})

    def stop(self, sig=signal.SIGTERM):
        t0 = time.monotonic()
        self.sensor.send_signal(sig)
        self.sensor.wait(timeout=30)
        self.runs[-1]["stop_ms"] = (time.monotonic() - t0) * 1000
        self.sensor = None

    def restart(self, sig=signal.SIGTERM, gap=0):
        self.stop(sig)
        time.sleep(gap)
        self.start()

    def delivered(self):
        with open(self.record) as f:
            stamps = re.findall(r'"ts":(\d+)', f.read())
        return len(stamps), len(set(stamps))

    def settle(self, emitted):
        """Waits until every emitted record arrived, or nothing moved for 3 s."""
        last, still = -1, time.monotonic()
        while time.monotonic() - still < 3:
            got = self.delivered()[1]
            if got >= emitted:
                return
            if got != last:
                last, still = got, time.monotonic()
            time.sleep(0.1)

    def counters(self):
        r = run([f"{self.build}/bench/probe_counters", self.net.sensor, SENSOR_IF])
        return [int(x) for x in r.stdout.split()]

    def close(self):
        if self.sensor is not None and self.sensor.poll() is None:
            self.sensor.kill()
            self.sensor.wait()
        if self.supervisor:
            self.supervisor.close()
        self.gate.kill()
        self.gate.wait()


def restart_trial(build, tmp, name, mode, restarts, rate=RESTART_RATE, seconds=RESTART_SECONDS,
                  hold_ms=0, window=1, kill=False, gap=0, sensor_bin=None):
    """`restarts` restarts spread over `seconds` of `rate` datagrams a second, `gap` seconds
    without a sensor each; with `kill`, one kill -9 and a start instead. Lost: datagrams sent
    that never reached the collector."""
    net = Namespaces()
    g = None
    try:
        g = RestartGround(build, tmp, net, name, mode, hold_ms, window, sensor_bin=sensor_bin)
        g.start()
        count = int(rate * seconds)
        sender = subprocess.Popen(net.in_peer([
            f"{build}/bench/udp_sender", SENSOR_ADDR, str(PORT), str(rate), str(count),
            str(seconds + 20)]), stdout=subprocess.PIPE, text=True)
        t0 = time.monotonic()
        for i in range(restarts):
            due = t0 + seconds * (i + 1) / (restarts + 1)
            time.sleep(max(0.0, due - time.monotonic()))
            g.restart(signal.SIGKILL if kill else signal.SIGTERM, gap)
        sent = int(sender.communicate(timeout=seconds + 60)[0].strip() or 0)
        c = g.counters()
        g.settle(c[0])
        c = g.counters()
        total, distinct = g.delivered()
        took = [field(l, "records") for r in g.runs
                for l in lines_with(r["out"], "capture taken over from the run before")]
        result = {
            "name": name, "mode": mode, "restarts": restarts, "sent": sent, "emitted": c[0],
            "refused": c[1], "delivered": distinct, "duplicates": total - distinct,
            "lost": sent - distinct,
            "stop_ms": stats([r["stop_ms"] for r in g.runs if "stop_ms" in r]),
            "start_ms": stats([r["start_ms"] for r in g.runs[1:]]),
            "taken_over": took,
        }
        log(f"    {name}: {result['lost']} of {sent} lost, {result['duplicates']} twice,"
            f" taken over {took}")
        return result
    finally:
        if g is not None:
            g.close()
        net.close()


def interface_trial(build, tmp, rounds=3):
    """The sensor's interface deleted and made again, `rounds` times, while a raw sender in the
    peer's namespace writes a frame every 0.2 ms as soon as its end of the pair exists. The
    kernel's notice of the new interface is read by `ip monitor` in the sensor's namespace, as the
    sensor reads it, on a thread that stamps each line as it comes; the first packet seen again
    is the first record after the deletion (the probe's ts, the same monotonic clock)."""
    net = Namespaces()
    g = None
    sender_code = r"""
import socket, struct, sys, time
frame = (b"\xff" * 6 + b"\x02\x00\x00\x00\x00\x02" + b"\x08\x00"
         + struct.pack("!BBHHHBBH4s4s", 0x45, 0, 44, 1, 0, 64, 17, 0,
                       socket.inet_aton("198.18.0.2"), socket.inet_aton("198.18.0.1"))
         + struct.pack("!HHHH", 40000, 8108, 24, 0) + b"o" * 16)
end = time.monotonic() + float(sys.argv[1])
s = None
while time.monotonic() < end:
    try:
        if s is None:
            s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
            # Straight to the device: its queue starts only when the kernel's link watch gets to
            # it, up to a second after the carrier comes.
            s.setsockopt(263, 20, 1)  # SOL_PACKET, PACKET_QDISC_BYPASS
            s.bind(("veth-p", 0))
        s.send(frame)
    except OSError:
        if s is not None:
            s.close()
        s = None
    time.sleep(0.0002)
"""
    monitor = None
    try:
        g = RestartGround(build, tmp, net, "iface", "off")
        g.start()
        first_ms, setup_ms, attach_us = [], [], []
        for r in range(rounds):
            monitor = subprocess.Popen(net.in_sensor(["ip", "monitor", "link"]),
                                       stdout=subprocess.PIPE, text=True, bufsize=1)
            seen = []  # (monotonic ns, line), stamped as read

            def read_monitor(pipe=monitor.stdout, seen=seen):
                for line in pipe:
                    seen.append((time.clock_gettime_ns(time.CLOCK_MONOTONIC), line))

            reader = threading.Thread(target=read_monitor, daemon=True)
            reader.start()
            time.sleep(0.3)  # ip monitor subscribed
            deleted = time.clock_gettime_ns(time.CLOCK_MONOTONIC)
            run(["ip", "-n", net.sensor, "link", "del", SENSOR_IF])
            deadline = time.monotonic() + 5
            while len(lines_with(g.runs[-1]["out"], "the watched interface is gone")) <= r:
                if time.monotonic() > deadline:
                    raise RuntimeError("the sensor did not see its interface go")
                time.sleep(0.02)
            sender = subprocess.Popen(net.in_peer(["python3", "-c", sender_code, "2"]))
            time.sleep(0.3)  # the sender runs, trying its end of the pair every 0.2 ms
            # Made again: the pair, then both ends up at once; addresses after.
            made = time.clock_gettime_ns(time.CLOCK_MONOTONIC)
            run(["ip", "link", "add", SENSOR_IF, "netns", net.sensor, "type", "veth", "peer",
                 "name", "veth-p", "netns", net.peer])
            run(["ip", "-n", net.peer, "link", "set", "veth-p", "up"])
            run(["ip", "-n", net.sensor, "link", "set", SENSOR_IF, "up"])
            sender.wait(timeout=30)
            run(["ip", "-n", net.sensor, "addr", "add", "198.18.0.1/24", "dev", SENSOR_IF])
            run(["ip", "-n", net.peer, "addr", "add", "198.18.0.2/24", "dev", "veth-p"])
            monitor.kill()
            monitor.wait()
            reader.join(timeout=5)
            monitor = None
            ours = [(t, line) for t, line in seen if t > made
                    and not line.startswith("Deleted")
                    and (f": {SENSOR_IF}@" in line or f": {SENSOR_IF}:" in line)]
            noticed = ours[0][0] if ours else None
            # Frames pass once both ends are up (the peer's first): the notice of this end's UP.
            up = next((t for t, line in ours if re.search(r"[<,]UP[,>]", line)), None)
            g.settle(g.counters()[0])
            with open(g.record) as f:
                after = [int(x) for x in re.findall(r'"ts":(\d+)', f.read()) if int(x) > deleted]
            if noticed is not None and after:
                first_ms.append((min(after) - noticed) / 1e6)
            if noticed is not None and up is not None:
                setup_ms.append((up - noticed) / 1e6)
            attached = lines_with(g.runs[-1]["out"], "re-attached orvane_xdp")
            if len(attached) > r:
                attach_us.append(field(attached[-1], "after_us"))
        return {"notice_to_first_ms": stats(first_ms) if first_ms else None,
                "notice_to_up_ms": stats(setup_ms) if setup_ms else None,
                "notice_to_attached_us": stats(attach_us) if attach_us else None,
                "rounds": rounds}
    finally:
        if monitor is not None:
            monitor.kill()
            monitor.wait()
        if g is not None:
            g.close()
        net.close()


def loss_free_rate(build, tmp, probe, seconds):
    """The highest loss-free rate of the sensor on `probe` (Ground.search of the kernel rows)."""
    net = Namespaces()
    procs = Processes()
    try:
        g = Ground(build, tmp, procs, net)
        g.start_gate()
        g.start_sensor({"ORVANE_EBPF_OBJ": probe})
        return g.search(seconds)
    finally:
        procs.stop_all()
        net.close()


def bench_restarts(build, tmp, quick, sensor_bin=None):
    log("restarts: --hand-over off and fdstore, ten in a row, kill -9, the interface")
    out = {"one": {}, "far": {}, "ten": {}, "gap": {}}
    # With another build's sensor, only the rows it can run, as it runs them.
    modes = ("off", "fdstore") if sensor_bin is None else ("other",)
    for mode in modes:
        out["one"][mode] = restart_trial(build, tmp, f"one-{mode}", mode, 1,
                                         sensor_bin=sensor_bin)
        out["far"][mode] = restart_trial(build, tmp, f"far-{mode}", mode, 1, rate=2000,
                                         seconds=8, hold_ms=20, window=64, sensor_bin=sensor_bin)
        out["ten"][mode] = restart_trial(build, tmp, f"ten-{mode}", mode, 10,
                                         sensor_bin=sensor_bin)
        # systemd's RestartSec=5s between the end and the next start.
        out["gap"][mode] = restart_trial(build, tmp, f"gap-{mode}", mode, 1, seconds=10, gap=5,
                                         sensor_bin=sensor_bin)
    if sensor_bin is not None:
        return out
    out["kill"] = restart_trial(build, tmp, "kill", "fdstore", 1, kill=True)
    out["iface"] = interface_trial(build, tmp, 3)
    costs = [json.loads(run([f"{build}/bench/ring_cost", f"{build}/orvane-ebpf.o",
                             f"{build}/bench/orvane-ebpf-perf.o", "200000"]).stdout)
             for _ in range(3)]
    out["cost"] = {"ringbuf": stats([c["ringbuf_ns"] for c in costs]),
                   "perf": stats([c["perf_ns"] for c in costs]),
                   "refused": sum(c["ringbuf_refused"] + c["perf_refused"] for c in costs)}
    seconds = 2 if quick else TRIAL_SECONDS
    log("restarts: highest loss-free rate with ring buffers, then with perf event arrays")
    out["rate"] = {"ringbuf": loss_free_rate(build, tmp, f"{build}/orvane-ebpf.o", seconds),
                   "perf": loss_free_rate(build, tmp, f"{build}/bench/orvane-ebpf-perf.o",
                                          seconds),
                   "seconds": seconds}
    return out


def restarts_lines(r):
    def lost(t):
        return f"{t['lost']:,} of {t['sent']:,}"

    one, far, ten, gap = r["one"], r["far"], r["ten"], r["gap"]
    kill, iface = r["kill"], r["iface"]
    lines = [
        f"UDP datagrams from the peer namespace to a monitored port (bench/udp_sender); every"
        f" datagram makes a record of its own (the probe's `ts`), and the collector's record of"
        f" distinct bodies is set against the datagrams sent. A restart: SIGTERM, wait for the"
        f" exit, start again (`--hand-over fdstore`: with a supervisor of the bench's own that"
        f" keeps the descriptors and hands them back as systemd does). The default probe, with"
        f" ring buffers; the last table sets it against the same probe built with perf event"
        f" arrays.",
        "",
        "| What happens to the sensor | `--hand-over off`: lost | `fdstore`: lost | fdstore:"
        " twice | Target |",
        "|---|---|---|---|---|",
        f"| one restart at {RESTART_RATE:,} packets/s, collector on loopback (stop"
        f" {one['fdstore']['stop_ms']['median']:.0f} ms, start"
        f" {one['fdstore']['start_ms']['median']:.0f} ms) | {lost(one['off'])} |"
        f" {lost(one['fdstore'])} | {one['fdstore']['duplicates']} | 0 lost"
        f" {verdict(one['fdstore']['lost'] == 0 and one['fdstore']['duplicates'] == 0)} |",
        f"| one restart at 2,000 packets/s, collector 20 ms away (`--hold-ms 20`,"
        f" `--max-in-flight 64`) | {lost(far['off'])} | {lost(far['fdstore'])} |"
        f" {far['fdstore']['duplicates']} | 0 lost {verdict(far['fdstore']['lost'] == 0)} |",
        f"| ten restarts in a row at {RESTART_RATE:,} packets/s | {lost(ten['off'])} |"
        f" {lost(ten['fdstore'])} | {ten['fdstore']['duplicates']} | 0 lost"
        f" {verdict(ten['fdstore']['lost'] == 0)} |",
        f"| one restart 5 s after the end (systemd's `RestartSec=5s`) at {RESTART_RATE:,}"
        f" packets/s | {lost(gap['off'])} | {lost(gap['fdstore'])} |"
        f" {gap['fdstore']['duplicates']} | 0 lost {verdict(gap['fdstore']['lost'] == 0)} |",
        f"| kill -9 and a start at {RESTART_RATE:,} packets/s | | {lost(kill)} |"
        f" {kill['duplicates']} | at most what the dead run held: the channel (1,000), a batch"
        f" (20), the requests in flight (1) and each ring reader's ten (40): {KILL_BOUND:,}"
        f" {verdict(kill['lost'] <= KILL_BOUND)} |",
        "",
        f"Records taken over at each start (the start's `records=`): one restart"
        f" {one['fdstore']['taken_over']}; ten in a row {ten['fdstore']['taken_over']}; 5 s"
        f" after the end {gap['fdstore']['taken_over']}; after the kill {kill['taken_over']}.",
    ]
    if iface["notice_to_first_ms"] and iface["notice_to_attached_us"]:
        a, f = iface["notice_to_attached_us"], iface["notice_to_first_ms"]
        lines += [
            "",
            f"The interface deleted and made again, {iface['rounds']} times (`ip link add` of the"
            f" pair, then both ends up), raw frames sent from the peer's end every 0.2 ms as soon"
            f" as it exists. From the kernel's notice of the new interface (`ip monitor link` in"
            f" the sensor's namespace, stamped as read) to the first packet seen again (its"
            f" record's `ts`, the same clock): {fmt(f, 1, ' ms')}; target 50 ms"
            f" {verdict(f['max'] <= 50)}. Of that, the sensor's part, from reading the notice to"
            f" the probe attached (its `after_us`): {fmt(a, 0, ' µs')}; the rest is `ip` bringing"
            f" both ends up ({fmt(iface['notice_to_up_ms'], 1, ' ms')} from the notice to the"
            f" notice of the sensor's end up), before which no frame passes.",
        ]
    c, rate = r["cost"], r["rate"]
    lines += [
        "",
        "| Ring | Kernel cost per record (BPF_PROG_TEST_RUN, n=3) | Highest loss-free rate"
        f" ({rate['seconds']} s bursts) |",
        "|---|---|---|",
        f"| ring buffer (the default probe) | {fmt(c['ringbuf'], 1, ' ns')} |"
        f" {rate['ringbuf']:,} packets/s |",
        f"| perf event array (`-DORVANE_PROBE_PERF_RINGS`) | {fmt(c['perf'], 1, ' ns')} |"
        f" {rate['perf']:,} packets/s |",
        "",
        f"The kernel cost is the probe's whole run on a UDP frame to a monitored port, in batches"
        f" the rings take whole, emptied between batches ({c['refused']} outputs refused); a perf"
        f" event array wakes its reader at every record, as the sensor opens it, a ring buffer only"
        f" when the reader has caught up.",
    ]
    return lines


TRIAL_SECONDS = 3
IDLE_SECONDS = 10
TRIAL_SECONDS = 3
IDLE_SECONDS = 10


def main():
    global TRIAL_SECONDS, IDLE_SECONDS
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
    ap.add_argument("--zoo-transports", nargs="+", choices=ZOO_TRANSPORTS,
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
    args = ap.parse_args()
    if os.geteuid() != 0:
        print("make bench needs root (namespaces, XDP)", file=sys.stderr)
        return 1
    build = os.path.abspath(args.build)
    quick = args.quick
    if quick:
        TRIAL_SECONDS, IDLE_SECONDS = 2, 3
    command = "make bench" + ("  (bench/run_bench.py --quick)" if quick else "")

    # Turn SIGTERM into an exception so the namespaces are removed on the way out.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    if args.distance:
        procs = Processes()
        cells = []
        with tempfile.TemporaryDirectory(prefix="orvane-bench-") as tmp:
            for cell in args.distance:
                hold, window, transport = cell.split(":")
                cells += bench_distance(build, tmp, procs, [int(hold)], [int(window)],
                                        [transport])["cells"]
        print("\n".join(distance_lines({"cells": cells, "backlog_seconds": BACKLOG_SECONDS,
                                        "loss_seconds": LOSS_SECONDS})))
        return 0
    if args.window:
        with tempfile.TemporaryDirectory(prefix="orvane-bench-") as tmp:
            w = bench_window(build, tmp, Processes())
        print("\n".join(window_lines(w)))
        return 0
    if args.nginx:
        with tempfile.TemporaryDirectory(prefix="orvane-bench-") as tmp:
            n = bench_nginx_closes(build, tmp, Processes())
        print("\n".join(nginx_lines(n)))
        return 0
    if args.endpoint:
        with tempfile.TemporaryDirectory(prefix="orvane-bench-") as tmp:
            ep = bench_endpoint(build, tmp, Processes())
        print("\n".join(endpoint_lines(ep)))
        return 0
    if args.zoo is not None:
        models = [m for m in ZOO_MODELS if args.zoo in m[0]]
        outages = [r for r in OUTAGE_ROWS if args.zoo in r[0]]
        modes = ([(m, int(c)) for m, c in (w.split(":") for w in args.zoo_windows)]
                 if args.zoo_windows else ZOO_MODES)
        transports = tuple(args.zoo_transports or ZOO_TRANSPORTS)
        with tempfile.TemporaryDirectory(prefix="orvane-bench-") as tmp:
            z = bench_zoo(build, tmp, Processes(), models, modes, outages, transports,
                          args.zoo_rate, args.zoo_seconds)
        print("\n".join(zoo_lines(z)))
        return 0
    if args.forged:
        procs = Processes()
        with tempfile.TemporaryDirectory(prefix="orvane-bench-") as tmp:
            try:
                f = bench_forged(build, tmp, procs)
            finally:
                procs.stop_all()
        print("\n".join(forged_lines(f)))
        return 0
    if args.attack:
        with tempfile.TemporaryDirectory(prefix="orvane-bench-") as tmp:
            a = bench_attack(build, tmp, Processes(), 1 if quick else 3)
        print("\n".join(attack_lines(a)))
        return 0
    if args.ledger:
        with tempfile.TemporaryDirectory(prefix="orvane-bench-") as tmp:
            g = bench_ledger(build, tmp, Processes(), args.sensor)
        print("\n".join(ledger_lines(g)))
        return 0
    if args.restarts:
        with tempfile.TemporaryDirectory(prefix="orvane-bench-") as tmp:
            rs = bench_restarts(build, tmp, quick, args.sensor)
        if args.sensor:
            for row in ("one", "far", "ten", "gap"):
                t = rs[row]["other"]
                print(f"{row}: {t['lost']:,} of {t['sent']:,} lost, {t['duplicates']} twice,"
                      f" stop {t['stop_ms']['median']:.0f} ms, start {t['start_ms']['median']:.0f}"
                      f" ms")
            return 0
        print("\n".join(restarts_lines(rs)))
        return 0
    machine = machine_line()
    started = time.monotonic()
    procs = Processes()
    with tempfile.TemporaryDirectory(prefix="orvane-bench-") as tmp:
        try:
            d = bench_delivery(build, tmp, procs, 3 if quick else 7, 2 if quick else 3)
            e = bench_encode_sign(build, 3 if quick else 9)
            c = bench_capture(build, 3 if quick else 5, 300_000 if quick else 1_000_000)
            c["ipv6"] = bench_capture(build, 3 if quick else 5, 300_000 if quick else 1_000_000,
                                      "ipv6")
            k = bench_kernel(build, tmp, procs, 1 if quick else 3, TRIAL_SECONDS,
                             5 if quick else 15, IDLE_SECONDS)
            t = bench_distance(build, tmp, procs)
            g = bench_ledger(build, tmp, procs)
            w = bench_window(build, tmp, procs)
            n = bench_nginx_closes(build, tmp, procs)
            z = bench_zoo(build, tmp, procs)
            a = bench_attack(build, tmp, procs, 1 if quick else 3)
            ep = bench_endpoint(build, tmp, procs)
            rs = bench_restarts(build, tmp, quick)
        finally:
            procs.stop_all()
    write_report(args.out, command, machine, d, e, c, k, t, g, w, n, z, a, ep, rs,
                 time.monotonic() - started)
    print(open(args.out).read())
    return 0


if __name__ == "__main__":
    sys.exit(main())
