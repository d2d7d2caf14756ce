"""The sensor's benchmarks, run by bench/run_bench.py (make bench): one module per section of
bench/results.md (delivery, encode_sign, capture, kernel, distance, ledger, window,
nginx_closes, zoo, attack with forged, endpoint, restarts), the report that puts them together
(report), and what they share: processes, namespaces and figures (common), and the trial that
starts a collector and the sensor and counts what the probe emitted against what the collector
recorded (trial; front for nginx in front of it, supervisor for the restarts)."""
