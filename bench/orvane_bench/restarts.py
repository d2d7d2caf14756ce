"""Restarts: what a restart of the sensor costs in records with `--hand-over off` and `fdstore`
(a supervisor of the bench's own keeps the descriptors as systemd's store does), ten in a row, a
kill -9, the interface deleted and made again; and what a ring buffer costs against a perf event
array, per record in the kernel and as the highest loss-free rate."""
import json
import os
import re
import signal
import subprocess
import threading
import time

from . import kernel
from .common import (PEER_IF, PORT, SENSOR_IF, Namespaces, Processes, field, fmt, lines_with, log,
                     run, settle, stats, udp_sender, verdict)
from .supervisor import Supervisor
from .trial import PACKET_DROPPED, PACKET_EMITTED, Trial

RESTART_RATE = 5000
RESTART_SECONDS = 6
# What a run killed at once can hold and not have delivered (batch 20, one request in flight).
KILL_BOUND = 1000 + 20 + 1 + 4 * 10


class RestartGround:
    """A collector and a sensor that is stopped and started again, with or without a hand-over,
    while udp_sender sends; every datagram carries a record of its own (the probe's ts)."""

    def __init__(self, b, net, name, mode, hold_ms=0, window=1, sensor_bin=None):
        self.mode, self.window = mode, window
        # Another build's sensor (--sensor, to compare builds) knows no --hand-over: it runs as
        # it is, and reads the probe built with it.
        self.sensor_bin = sensor_bin
        self.probe = (os.path.join(os.path.dirname(sensor_bin), "orvane-ebpf.o")
                      if sensor_bin else f"{b.build}/orvane-ebpf.o")
        self.procs = Processes()
        self.trial = Trial(b, net, f"restart-{name}", procs=self.procs)
        self.trial.start_gate(["--hold-ms", str(hold_ms)])
        self.supervisor = (Supervisor(b.path(f"restart-{name}.notify"))
                           if mode == "fdstore" else None)
        self.runs = []

    def start(self):
        args = ["--ports", str(PORT), "--batch-size", "20", "--flush-interval-ms", "50",
                "--max-in-flight", str(self.window)]
        if not self.sensor_bin:
            args += ["--hand-over", self.mode]
        env = {"ORVANE_EBPF_OBJ": self.probe}
        outside, fds = [], []
        if self.supervisor:
            outside, extra, fds = self.supervisor.hand()
            env.update(extra)
        t0 = time.monotonic()
        self.trial.start_sensor(args, binary=self.sensor_bin, env=env, outside=outside,
                                pass_fds=fds, timeout=15)
        self.runs.append({"out": self.trial.out, "start_ms": (time.monotonic() - t0) * 1000})

    def stop(self, sig=signal.SIGTERM):
        t0 = time.monotonic()
        self.trial.sensor.send_signal(sig)
        self.trial.sensor.wait(timeout=30)
        self.runs[-1]["stop_ms"] = (time.monotonic() - t0) * 1000

    def restart(self, sig=signal.SIGTERM, gap=0):
        self.stop(sig)
        time.sleep(gap)
        self.start()

    def delivered(self):
        """Events in the record, and distinct ones."""
        stamps = self.trial.stamps()
        return len(stamps), len(set(stamps))

    def settle(self, emitted):
        """Waits until every emitted record arrived, or nothing moved for 3 s."""
        settle(lambda: emitted, lambda: self.delivered()[1])

    def close(self):
        self.procs.stop_all()
        if self.supervisor:
            self.supervisor.close()


def restart_trial(b, name, mode, restarts, rate=RESTART_RATE, seconds=RESTART_SECONDS,
                  hold_ms=0, window=1, kill=False, gap=0, sensor_bin=None):
    """`restarts` restarts spread over `seconds` of `rate` datagrams a second, `gap` seconds
    without a sensor each; with `kill`, one kill -9 and a start instead. Lost: datagrams sent
    that never reached the collector."""
    net = Namespaces()
    g = None
    try:
        g = RestartGround(b, net, name, mode, hold_ms, window, sensor_bin=sensor_bin)
        g.start()
        sender = udp_sender(b.build, net, rate, int(rate * seconds), seconds + 20)
        t0 = time.monotonic()
        for i in range(restarts):
            due = t0 + seconds * (i + 1) / (restarts + 1)
            time.sleep(max(0.0, due - time.monotonic()))
            g.restart(signal.SIGKILL if kill else signal.SIGTERM, gap)
        sent = int(sender.communicate(timeout=seconds + 60)[0].strip() or 0)
        c = g.trial.counters()
        g.settle(c[PACKET_EMITTED])
        c = g.trial.counters()
        total, distinct = g.delivered()
        took = [field(l, "records") for r in g.runs
                for l in lines_with(r["out"], "capture taken over from the run before")]
        result = {
            "name": name, "mode": mode, "restarts": restarts, "sent": sent,
            "emitted": c[PACKET_EMITTED], "refused": c[PACKET_DROPPED], "delivered": distinct,
            "duplicates": total - distinct, "lost": sent - distinct,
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


# Raw frames from the peer's end of the pair, every 0.2 ms, as soon as it exists.
FRAME_SENDER = r"""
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


def interface_trial(b, rounds=3):
    """The sensor's interface deleted and made again, `rounds` times, while a raw sender in the
    peer's namespace writes a frame every 0.2 ms as soon as its end of the pair exists. The
    kernel's notice of the new interface is read by `ip monitor` in the sensor's namespace, as the
    sensor reads it, on a thread that stamps each line as it comes; the first packet seen again
    is the first record after the deletion (the probe's ts, the same monotonic clock)."""
    net = Namespaces()
    g = None
    monitor = None
    try:
        g = RestartGround(b, net, "iface", "off")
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
            sender = subprocess.Popen(net.in_peer(["python3", "-c", FRAME_SENDER, "2"]))
            time.sleep(0.3)  # the sender runs, trying its end of the pair every 0.2 ms
            # Made again: the pair, then both ends up at once; addresses after.
            made = time.clock_gettime_ns(time.CLOCK_MONOTONIC)
            run(["ip", "link", "add", SENSOR_IF, "netns", net.sensor, "type", "veth", "peer",
                 "name", PEER_IF, "netns", net.peer])
            run(["ip", "-n", net.peer, "link", "set", PEER_IF, "up"])
            run(["ip", "-n", net.sensor, "link", "set", SENSOR_IF, "up"])
            sender.wait(timeout=30)
            run(["ip", "-n", net.sensor, "addr", "add", "198.18.0.1/24", "dev", SENSOR_IF])
            run(["ip", "-n", net.peer, "addr", "add", "198.18.0.2/24", "dev", PEER_IF])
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
            g.settle(g.trial.counters()[PACKET_EMITTED])
            after = [ts for ts in g.trial.stamps() if ts > deleted]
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


def loss_free_rate(b, probe, seconds):
    """The highest loss-free rate of the sensor on `probe` (the search of the kernel rows)."""
    net = Namespaces()
    procs = Processes()
    try:
        t = Trial(b, net, f"rate-{os.path.basename(probe)}", procs=procs)
        t.start_gate()
        t.start_sensor(env={"ORVANE_EBPF_OBJ": probe})
        return kernel.search(t, seconds)
    finally:
        procs.stop_all()
        net.close()


def measure(b, sensor_bin=None):
    log("restarts: --hand-over off and fdstore, ten in a row, kill -9, the interface")
    build = b.build
    out = {"one": {}, "far": {}, "ten": {}, "gap": {}}
    # With another build's sensor, only the rows it can run, as it runs them.
    modes = ("off", "fdstore") if sensor_bin is None else ("other",)
    for mode in modes:
        out["one"][mode] = restart_trial(b, f"one-{mode}", mode, 1, sensor_bin=sensor_bin)
        out["far"][mode] = restart_trial(b, f"far-{mode}", mode, 1, rate=2000, seconds=8,
                                         hold_ms=20, window=64, sensor_bin=sensor_bin)
        out["ten"][mode] = restart_trial(b, f"ten-{mode}", mode, 10, sensor_bin=sensor_bin)
        # systemd's RestartSec=5s between the end and the next start.
        out["gap"][mode] = restart_trial(b, f"gap-{mode}", mode, 1, seconds=10, gap=5,
                                         sensor_bin=sensor_bin)
    if sensor_bin is not None:
        return out
    out["kill"] = restart_trial(b, "kill", "fdstore", 1, kill=True)
    out["iface"] = interface_trial(b, 3)
    costs = [json.loads(run([f"{build}/bench/ring_cost", f"{build}/orvane-ebpf.o",
                             f"{build}/bench/orvane-ebpf-perf.o", "200000"]).stdout)
             for _ in range(3)]
    out["cost"] = {"ringbuf": stats([c["ringbuf_ns"] for c in costs]),
                   "perf": stats([c["perf_ns"] for c in costs]),
                   "refused": sum(c["ringbuf_refused"] + c["perf_refused"] for c in costs)}
    seconds = kernel.trial_seconds(b.quick)
    log("restarts: highest loss-free rate with ring buffers, then with perf event arrays")
    out["rate"] = {"ringbuf": loss_free_rate(b, f"{build}/orvane-ebpf.o", seconds),
                   "perf": loss_free_rate(b, f"{build}/bench/orvane-ebpf-perf.o", seconds),
                   "seconds": seconds}
    return out


def lines(r):
    def lost(t):
        return f"{t['lost']:,} of {t['sent']:,}"

    one, far, ten, gap = r["one"], r["far"], r["ten"], r["gap"]
    kill, iface = r["kill"], r["iface"]
    out = [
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
        out += [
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
    out += [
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
    return out


def other_lines(rs):
    """The rows another build's sensor ran (--sensor), one line each."""
    out = []
    for row in ("one", "far", "ten", "gap"):
        t = rs[row]["other"]
        out.append(f"{row}: {t['lost']:,} of {t['sent']:,} lost, {t['duplicates']} twice,"
                   f" stop {t['stop_ms']['median']:.0f} ms, start {t['start_ms']['median']:.0f}"
                   f" ms")
    return out
