"""What every section of the bench shares: the processes it starts, the namespaces it runs the
sensor in, waiting for a line or for the collector to settle, reading files other processes
write, and the figures' statistics and formats."""
import calendar
import contextlib
import os
import re
import signal
import statistics
import subprocess
import sys
import time

SECRET = "bench-secret"
BENCH = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ROOT = os.path.dirname(BENCH)
SCRIPTS = os.path.join(ROOT, "scripts")
NETNS_SCRIPT = os.path.join(SCRIPTS, "netns.sh")
CERTS_SCRIPT = os.path.join(SCRIPTS, "test-certs.sh")
# As scripts/netns.sh makes them.
SENSOR_ADDR = "198.18.0.1"
SENSOR_IF = "veth-s"
PEER_IF = "veth-p"
PORT = 8108  # one of the sensor's default ports
LOADED = "eBPF program loaded on "
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


class Bench:
    """What a section works with: the build, a temporary directory that goes at the end, every
    process started (Processes), and whether this is a --quick run."""

    def __init__(self, build, tmp, procs, quick=False):
        self.build, self.tmp, self.procs, self.quick = build, tmp, procs, quick

    def path(self, *parts):
        return os.path.join(self.tmp, *parts)


def log(text):
    print(f"[bench] {text}", file=sys.stderr, flush=True)


def run(argv, timeout=120, check=True, **kw):
    r = subprocess.run(argv, capture_output=True, text=True, timeout=timeout, **kw)
    if check and r.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)} failed ({r.returncode}): {r.stderr.strip()}")
    return r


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


def settle(expected, got, quiet_for=3, at_most=None, every=0.1, during=None):
    """Waits until got() reaches expected(), or got() has not moved for `quiet_for` s, or
    `at_most` s have passed; calls `during()` at every look."""
    last, still = -1, time.monotonic()
    deadline = None if at_most is None else time.monotonic() + at_most
    while time.monotonic() - still < quiet_for and (deadline is None
                                                    or time.monotonic() < deadline):
        if during:
            during()
        n = got()
        if n >= expected():
            return
        if n != last:
            last, still = n, time.monotonic()
        time.sleep(every)


class Processes:
    """Every child started here; all are killed at the end, also on failure."""

    def __init__(self):
        self.children = []

    def start(self, argv, out_path, env=None, **kw):
        """`argv` with its standard output and error to `out_path`."""
        with open(out_path, "w") as out:
            return self.spawn(argv, stdout=out, stderr=subprocess.STDOUT, env=env,
                              stdin=kw.pop("stdin", subprocess.DEVNULL), **kw)

    def spawn(self, argv, **kw):
        """`argv` as subprocess.Popen starts it with `kw`."""
        p = subprocess.Popen(argv, **kw)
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


@contextlib.contextmanager
def namespaces(procs):
    """Namespaces for a section; on the way out, also on failure, every process in `procs` is
    stopped first, then the namespaces are removed."""
    net = Namespaces()
    try:
        yield net
    finally:
        procs.stop_all()
        net.close()


def sensor_env(build, extra=None):
    """The sensor's environment in every bench: the secret, the build's probe, no colour."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "NO_COLOR": "1",
           "ORVANE_HMAC_SECRET": SECRET, "ORVANE_EBPF_OBJ": f"{build}/orvane-ebpf.o"}
    env.update(extra or {})
    return env


def udp_sender(build, net, rate, count, seconds, cpu=None):
    """bench/udp_sender in the peer's namespace: `count` datagrams at `rate`/s to the sensor's
    monitored port, `seconds` at the most (from CPU `cpu` when given: the probe runs where the
    sender does); it prints how many it sent."""
    pin = [] if cpu is None else ["taskset", "-c", str(cpu)]
    return subprocess.Popen(net.in_peer(pin + [
        f"{build}/bench/udp_sender", SENSOR_ADDR, str(PORT), str(rate), str(count),
        str(seconds)]), stdout=subprocess.PIPE, text=True)


def send_udp(build, net, rate, seconds, during=None, cpu=None):
    """Sends `rate` datagrams/s from the peer for `seconds`, calling `during()` every 50 ms
    meanwhile; returns how many were sent."""
    sender = udp_sender(build, net, rate, int(rate * seconds), seconds + 10, cpu)
    while sender.poll() is None:
        if during:
            during()
        time.sleep(0.05)
    return int(sender.stdout.read().strip() or 0)


def make_certificates(d):
    """A CA (ca.pem) and a certificate it issued for 127.0.0.1 (cert.pem, key.pem), by the
    script the tests' H2Front uses; bundle.pem is the system's bundle with that CA added."""
    run(["bash", CERTS_SCRIPT, "authority", d])
    with open(f"{d}/bundle.pem", "w") as out:
        for path in (SYSTEM_BUNDLE, f"{d}/ca.pem"):
            with open(path) as f:
                out.write(f.read() + "\n")


# --- What the processes write -------------------------------------------------------------


def count_lines(path):
    with open(path, "rb") as f:
        return f.read().count(b"\n")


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


def lines_with(path, needle):
    with open(path) as f:
        return [line for line in f if needle in line]


def field(line, name):
    """The number in ` name=N` of a sensor's log line, or None."""
    m = re.search(rf" {name}=([0-9]+)", line)
    return int(m.group(1)) if m else None


def log_wall_us(line):
    """The wall-clock time of a sensor log line, in microseconds since the epoch, or None."""
    m = re.match(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)\.(\d{6})Z", line)
    if not m:
        return None
    t = time.strptime(m.group(1), "%Y-%m-%dT%H:%M:%S")
    return calendar.timegm(t) * 1_000_000 + int(m.group(2))


def read_time_record(path):
    """(arrival µs, took µs) of every answered event in devgate's --time-record, in arrival
    order."""
    out = []
    with open(path) as f:
        for line in f:
            m = re.match(r"event \d+ at=(\d+) us=(\d+)", line)
            if m:
                out.append((int(m.group(1)), int(m.group(2))))
    return sorted(out)


# --- The cost of a process ----------------------------------------------------------------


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


# --- Figures ------------------------------------------------------------------------------


def stats(values):
    values = sorted(values)
    return {"median": statistics.median(values), "min": values[0], "max": values[-1],
            "n": len(values)}


def fmt_rate(s):
    return f"{s['median']:,.0f}/s ({s['min']:,.0f}–{s['max']:,.0f})"


def fmt(s, digits=2, unit=""):
    return f"{s['median']:.{digits}f}{unit} ({s['min']:.{digits}f}–{s['max']:.{digits}f})"


def verdict(ok):
    return "met" if ok else "**missed**"
