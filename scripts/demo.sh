#!/usr/bin/env bash
# Shows the sensor's command line; the end-to-end run joins once capture is built.
set -euo pipefail
build=${1:-build}
"$build/orvane-sensor" --help
