#!/usr/bin/env bash
# Flush throughput of the forwarder against the single-connection limit of one orvane-devgate:
# both send the same signed request, one at a time, over one kept-alive loopback connection.
# Usage: bench/flush_vs_wrk.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
build=${1:-build}
secs=${2:-5}
out=$(cd "$(dirname "$0")" && pwd)/results-raw
mkdir -p "$out"

ORVANE_HMAC_SECRET=bench-secret "$build/orvane-devgate" --listen 127.0.0.1:0 --quiet \
  >"$out/devgate.out" 2>&1 &
gate=$!
trap 'kill "$gate" 2>/dev/null || true' EXIT
for _ in $(seq 50); do grep -q listening "$out/devgate.out" && break; sleep 0.1; done
url=$(sed -n 's/^listening on //p' "$out/devgate.out")
[[ -n $url ]] || { echo "devgate did not start" >&2; exit 1; }

mapfile -t request < <("$build/bench/forward_bench" --print-request)
cat >"$out/request.lua" <<LUA
wrk.method = "POST"
wrk.body = [[${request[0]}]]
wrk.headers["Content-Type"] = "application/json"
wrk.headers["X-Orvane-Signature"] = "${request[1]}"
LUA

ORVANE_BENCH_GATE_URL=$url "$build/bench/forward_bench" --benchmark_filter=BM_Flush \
  --benchmark_min_time="$secs" --benchmark_format=json >"$out/flush.json"
wrk -c1 -t1 -d"${secs}s" -s "$out/request.lua" "$url/kernel-event" | tee "$out/wrk.txt"

flush=$(python3 -c 'import json,sys; print(round(json.load(open(sys.argv[1]))["benchmarks"][0]["items_per_second"]))' "$out/flush.json")
wrk_rps=$(awk '/Requests\/sec/ {print $2}' "$out/wrk.txt")
non2xx=$(awk '/Non-2xx/ {print $NF}' "$out/wrk.txt")
[[ -z $non2xx ]] || { echo "wrk got $non2xx non-2xx answers: signature or body mismatch" >&2; exit 1; }
python3 - "$flush" "$wrk_rps" <<'PY'
import sys
flush, wrk = float(sys.argv[1]), float(sys.argv[2])
print(f"flush: {flush:.0f} events/s  wrk -c1 -t1: {wrk:.0f} requests/s  ratio: {flush / wrk:.2f}")
PY
