"""The report: the table of figures 1-6 with their limits, then each section's own, written to
bench/results.md."""
import os
import platform
import time

from . import attack, distance, endpoint, ledger, nginx_closes, restarts, window, zoo
from .common import LOADED, fmt, fmt_rate, verdict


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


def summary(d, e, c, k):
    """The rows of figures 1-6: delivery, encode + sign, capture, and the whole sensor in
    namespaces, each beside its limit."""
    lines = []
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
    row(f"| 4 | Kernel to collector: highest loss-free rate, {k['trial_seconds']} s bursts "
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
    row(f"| 5 | Idle CPU over {k['idle_seconds']} s (n={k['idle_cpu_pct']['n']}) | "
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
    return lines


NOTES = [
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
    lines += summary(d, e, c, k)
    lines += ["", "## Distance", ""] + distance.lines(t)
    lines += ["", "## Ledger", ""] + ledger.lines(g)
    lines += ["", "## Adaptive window and outage", ""] + window.lines(w)
    lines += ["", "## nginx ending the sensor's connections", ""] + nginx_closes.lines(n)
    lines += ["", "## Collectors that push back, against fixed and adaptive windows", ""]
    lines += zoo.lines(z)
    lines += ["", "## Under attack", ""] + attack.lines(a)
    lines += ["", "## Clients holding the metrics endpoint", ""] + endpoint.lines(ep)
    lines += ["", "## Restarts", ""] + restarts.lines(rs)
    lines += NOTES
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
