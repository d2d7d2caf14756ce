"""One row's collector and sensor: the trial with which every section that follows records from
the kernel to the collector starts both, reads the probe's COUNTERS and the collector's record,
and counts."""
import os
import re
import signal
import subprocess

from .common import (LOADED, SECRET, SENSOR_IF, count_lines, lines_with, run, send_udp,
                     sensor_env, settle, wait_for_line)

# Slots of the probe's COUNTERS, in the order bench/probe_counters prints them.
PACKET_EMITTED, PACKET_DROPPED, SECURITY_EMITTED, SECURITY_DROPPED = 0, 1, 2, 3
PACKET_SUPPRESSED, SECURITY_SUPPRESSED, BANNED_DROPPED, PACKET_OVER_TOTAL = 4, 5, 6, 7


def read_counters(build, net):
    """The probe's COUNTERS now, summed over the CPUs."""
    r = run([f"{build}/bench/probe_counters", net.sensor, SENSOR_IF])
    return [int(x) for x in r.stdout.split()]


def delta(c0, c1):
    return [b - a for a, b in zip(c0, c1)]


def made(c0, c1):
    """Records the probe made between two readings, whether its rings took them or not."""
    return sum(delta(c0, c1)[:4])


class HeldCounters:
    """The probe's COUNTERS held open from now (probe_counters --hold), read once, also after the
    program has left the interface and the sensor has ended."""

    def __init__(self, procs, build, net):
        self.p = procs.spawn([f"{build}/bench/probe_counters", net.sensor, SENSOR_IF, "--hold"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if self.p.stdout.readline().strip() != "held":
            procs.stop(self.p)
            raise RuntimeError("the probe's COUNTERS could not be held")

    def read(self):
        return [int(x) for x in self.p.communicate("\n", timeout=10)[0].split()]


class Trial:
    """A collector (orvane-devgate) and the sensor, both in the sensor's namespace of `net`, for
    one row of a table. Its files are `name`.* in the bench's directory (or `dir`); its processes
    are `procs`' (the bench's unless given) to stop at the end, also on failure. Either can be
    stopped and started again; the record and the time record stay."""

    def __init__(self, bench, net, name, record=True, times=False, procs=None, dir=None):
        self.build, self.net, self.name = bench.build, net, name
        self.procs = procs or bench.procs
        self.dir = dir or bench.tmp
        self.record = self.file("record") if record else None
        self.times = self.file("times") if times else None
        for path in (self.record, self.times):
            if path:
                open(path, "w").close()
        self.gate = self.url = self.sensor = self.out = self.metrics_at = None
        self.started = {"gate": 0, "sensor": 0}

    def file(self, what):
        return os.path.join(self.dir, f"{self.name}.{what}")

    def _output(self, what):
        n = self.started[what]
        self.started[what] += 1
        return self.file(f"{what}-{n}.out")

    # --- The collector

    def start_gate(self, args=(), listen="127.0.0.1:0", tls=None):
        """devgate with the bench's secret and the trial's records, `args` added; over TLS with
        cert.pem and key.pem of the directory `tls` when given. Returns its URL."""
        argv = [f"{self.build}/orvane-devgate", "--listen", listen, "--hmac-secret", SECRET,
                "--quiet"]
        if self.record:
            argv += ["--record", self.record]
        if self.times:
            argv += ["--time-record", self.times]
        if tls:
            argv += ["--tls-cert", f"{tls}/cert.pem", "--tls-key", f"{tls}/key.pem"]
        out = self._output("gate")
        self.gate = self.procs.start(self.net.in_sensor(argv + list(args)), out)
        self.url = wait_for_line(out, r"listening on (https?://\S+)", 10).group(1)
        return self.url

    def stop_gate(self, sig=signal.SIGKILL):
        self.procs.stop(self.gate, sig)

    # --- The sensor

    def sensor_argv(self, args=(), url=None, binary=None):
        return [binary or f"{self.build}/orvane-sensor", "-i", SENSOR_IF, "--gate-url",
                url or self.url, *args]

    def start_sensor(self, args=(), url=None, binary=None, env=None, metrics=None, wrap=(),
                     outside=(), pass_fds=(), timeout=10):
        """The sensor against the collector (or `url`) with `args`, serving its metrics at
        `metrics` when given, its environment `env` added to the bench's. `wrap` comes before it
        inside the namespace, `outside` before `ip netns exec`; each execs the next, so that the
        pid stays the sensor's. Returns once the probe is loaded."""
        args = list(args)
        self.metrics_at = metrics
        if metrics:
            args += ["--metrics-listen", metrics]
        argv = list(outside) + self.net.in_sensor(list(wrap) + self.sensor_argv(args, url, binary))
        self.out = self._output("sensor")
        self.sensor = self.procs.start(argv, self.out, env=sensor_env(self.build, env),
                                       pass_fds=pass_fds)
        wait_for_line(self.out, re.escape(LOADED + SENSOR_IF), timeout)
        return self.sensor

    def stop_sensor(self, sig=signal.SIGKILL):
        self.procs.stop(self.sensor, sig)

    def stop(self):
        self.stop_sensor()
        self.stop_gate()

    def lines(self, needle):
        """The lines of the sensor's output (its last start) holding `needle`."""
        return lines_with(self.out, needle)

    def send(self, rate, seconds, during=None, cpu=None):
        """UDP from the peer to the monitored port (common.send_udp); how many were sent."""
        return send_udp(self.build, self.net, rate, seconds, during, cpu)

    # --- The probe's counters and the sensor's metrics

    def counters(self):
        return read_counters(self.build, self.net)

    def hold_counters(self):
        return HeldCounters(self.procs, self.build, self.net)

    def metrics(self, check=True):
        """The sensor's /metrics page, scraped by curl in its namespace."""
        return run(self.net.in_sensor(["curl", "-sS", "--max-time", "2",
                                       f"http://{self.metrics_at}/metrics"]),
                   check=check).stdout

    def metric(self, sample, check=True):
        """The value of `sample` (a name, with its labels if any), or None."""
        for line in self.metrics(check).splitlines():
            if line.startswith(sample + " "):
                return float(line.split()[-1])
        return None

    # --- The collector's record

    def delivered(self):
        """Requests in the record."""
        return count_lines(self.record)

    def bodies(self):
        with open(self.record) as f:
            return [line.split(" body=", 1)[1] for line in f if " body=" in line]

    def by_source(self):
        """Events in the record by their `src_ip`."""
        by = {}
        with open(self.record) as f:
            for line in f:
                m = re.search(r'"src_ip":"([^"]+)"', line)
                if m:
                    by[m.group(1)] = by.get(m.group(1), 0) + 1
        return by

    def stamps(self):
        """The probe's `ts` of every event in the record: each datagram's record has its own."""
        with open(self.record) as f:
            return [int(x) for x in re.findall(r'"ts":(\d+)', f.read())]

    def settle(self, since=None, quiet_for=3, at_most=None):
        """Until the record holds an event for every record the probe emitted (since the
        counters `since`), or nothing moves for `quiet_for` s, or `at_most` s have passed."""
        base = since[PACKET_EMITTED] + since[SECURITY_EMITTED] if since else 0

        def emitted():
            c = self.counters()
            return c[PACKET_EMITTED] + c[SECURITY_EMITTED] - base

        settle(emitted, self.delivered, quiet_for, at_most)
