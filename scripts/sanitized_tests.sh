#!/usr/bin/env bash
# Builds the project with a sanitizer, in a build directory of its own, and runs tests there.
#   sanitized_tests.sh address  every test, under AddressSanitizer and UndefinedBehaviorSanitizer
#   sanitized_tests.sh thread   the concurrent parts under ThreadSanitizer: the channel, the
#                               batching loop and the stop, the log queue's writer thread, the
#                               metrics server, and the sensor itself (readers, log writer,
#                               signals) through the pipeline, fault and lifecycle tests, and a
#                               restart under traffic and a take-over that reads old rings to the
#                               end (readers told to end at once, or to drain)
# Every process of the run (test binaries, sensor, devgate) writes its reports to files; any
# report fails the run, also one from a child process whose test passed.
set -euo pipefail
kind=${1:?"usage: sanitized_tests.sh address|thread"}
root=$(cd "$(dirname "$0")/.." && pwd)
case $kind in
  address)
    build=${BUILD_DIR:-$root/build-asan}
    targets=(all)
    # That test leaves the process no free descriptor for a while; UBSan's vptr check probes
    # memory through a pipe of its own then, fails to make one and reports a valid object as
    # invalid. It runs in every other build.
    select=(-E '^Server\.AcceptsAgainAfterRunningOutOfDescriptors$')
    ;;
  thread)
    build=${BUILD_DIR:-$root/build-tsan}
    targets=(common_test batching_test pipeline_test fault_test line_queue_test metrics_test
             lifecycle_test hand_over_test)
    # The 60 s memory run measures nothing under a sanitizer; its traffic runs in the others.
    suites='Channel|BatchingLoop|Stop|Pipeline|Faults|LineQueue|Server|Lifecycle'
    select=(-R "^($suites)\\.|^HandOver\\.(Restart|PerfEventArray)"
            -E 'MixedTraffic|AllocatesNothing|KernelRingLosses')
    ;;
  *)
    echo "unknown sanitizer: $kind" >&2
    exit 2
    ;;
esac

cmake -S "$root" -B "$build" -G Ninja -DORVANE_SANITIZE="$kind" >/dev/null
cmake --build "$build" --target "${targets[@]}"

reports=$build/sanitizer-reports
rm -rf "$reports"
mkdir -p "$reports"
chmod 1777 "$reports"  # the least-privilege test runs the sensor as nobody
export ASAN_OPTIONS="log_path=$reports/report:detect_leaks=1:strict_string_checks=1"
export UBSAN_OPTIONS="log_path=$reports/report:print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="log_path=$reports/report"
export TSAN_OPTIONS="log_path=$reports/report:second_deadlock_stack=1"

status=0
# A selection that matches nothing is an error, not an empty pass.
(cd "$build" && ctest --output-on-failure --no-tests=error --timeout 600 -j2 "${select[@]}") ||
  status=1
if compgen -G "$reports/*" >/dev/null; then
  echo "sanitizer reports:" >&2
  for f in "$reports"/*; do
    echo "== $f" >&2
    cat "$f" >&2
  done
  status=1
fi
exit "$status"
