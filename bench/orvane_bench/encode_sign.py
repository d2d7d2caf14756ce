"""2. Encode + sign against OpenSSL's bare HMAC of the same bytes."""
import json

from .common import log, run, stats


def measure(b, reps):
    log("encode+sign vs bare HMAC")
    r = run([f"{b.build}/bench/forward_bench",
             "--benchmark_filter=BM_EncodeSign/8$|BM_BareHmac|BM_OneShotHmac",
             f"--benchmark_repetitions={reps}", "--benchmark_enable_random_interleaving=true",
             "--benchmark_format=json"], timeout=600)
    data = json.loads(r.stdout)
    times = {}
    allocs = []
    for x in data["benchmarks"]:
        if x.get("run_type") != "iteration":
            continue
        name = x["run_name"].split("/")[0]
        times.setdefault(name, []).append(x["real_time"])
        if "allocs_per_event" in x:
            allocs.append(x["allocs_per_event"])
    ours, bare, oneshot = times["BM_EncodeSign"], times["BM_BareHmac"], times["BM_OneShotHmac"]
    return {
        "ours": stats(ours), "bare": stats(bare), "oneshot": stats(oneshot),
        # Repetitions are interleaved; pair them in order for the per-run ratio.
        "ratio": stats([x / y for x, y in zip(ours, bare)]),
        "allocs": stats(allocs),
    }
