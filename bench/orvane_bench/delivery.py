"""1. Delivery: flush against wrk -c1 -t1 and the curl tool, same devgate, same signed request;
and with a window of 8 requests in flight against wrk -c8 -t1."""
import json
import os
import re
import signal
import time

from .common import SECRET, log, run, stats, wait_for_line


def measure(b, runs, seconds):
    log("delivery: flush vs wrk -c1 -t1 vs curl; flush with 8 in flight vs wrk -c8 -t1")
    build, tmp = b.build, b.tmp
    gate_out = os.path.join(tmp, "devgate-loopback.out")
    env = dict(os.environ, ORVANE_HMAC_SECRET=SECRET)
    gate = b.procs.start([f"{build}/orvane-devgate", "--listen", "127.0.0.1:0", "--quiet"],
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
    b.procs.stop(gate, signal.SIGTERM)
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
