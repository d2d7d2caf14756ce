"""3. Capture: decode + channel send on one core, against decoding alone."""
import json

from .common import log, run, stats


def measure(b, runs, events, family="ipv4"):
    log(f"capture: decode + channel on one core, {family} records")
    r = run([f"{b.build}/bench/capture_bench", str(runs), str(events), family], timeout=600)
    rows = [json.loads(line) for line in r.stdout.splitlines() if line.strip()]
    return {
        "channel": stats([x["channel_events_per_s"] for x in rows]),
        "decode": stats([x["decode_events_per_s"] for x in rows]),
        "ratio": stats([x["channel_events_per_s"] / x["decode_events_per_s"] for x in rows]),
        "capture_allocs": stats([x["capture_allocs_per_event"] for x in rows]),
        "loop_allocs": stats([x["loop_allocs_per_event"] for x in rows]),
    }
