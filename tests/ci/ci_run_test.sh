#!/usr/bin/env bash
# .ci/run holds on its own: it refuses to run when not root, it sets CI=true for every step
# whatever the caller's environment, and each ctest run it makes fails on an empty selection.
# Its steps (make, and bash for the scripts) are stubs on PATH that record how they were called.
# Usage: ci_run_test.sh SOURCE_DIR
set -euo pipefail
src=$(cd "${1:?usage: ci_run_test.sh SOURCE_DIR}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
mkdir "$work/bin"
: >"$work/calls"
chmod 666 "$work/calls"
for tool in make bash; do
  printf '#!/bin/sh\necho "%s CI=${CI-unset} $*" >>%s\n' "$tool" "$work/calls" >"$work/bin/$tool"
  chmod 755 "$work/bin/$tool"
done
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
stub_path=$work/bin:/usr/sbin:/usr/bin:/sbin:/bin
# A copy that any user can read, wherever the checkout is.
mkdir -p "$work/repo/.ci"
cp "$src/.ci/run" "$work/repo/.ci/run"
chmod -R a+rX "$work/repo"

# Not root: a clear refusal, a non-zero status, and no step run.
if [[ $(id -u) -eq 0 ]]; then
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
else
  as_user=()
fi
set +e
err=$("${as_user[@]}" env -i PATH="$stub_path" /bin/bash "$work/repo/.ci/run" 2>&1 >/dev/null)
status=$?
set -e
((status != 0)) || fail ".ci/run exited 0 when not root"
[[ $err == *root* ]] || fail "no clear message when not root: $err"
[[ ! -s $work/calls ]] || fail "steps ran when not root: $(cat "$work/calls")"

# Root, CI unset: every step sees CI=true.
if [[ $(id -u) -eq 0 ]]; then
  env -u CI PATH="$stub_path" /bin/bash "$work/repo/.ci/run" >/dev/null || fail ".ci/run failed as root"
  [[ -s $work/calls ]] || fail "no step ran"
  if grep -v ' CI=true ' "$work/calls"; then fail "steps above ran without CI=true"; fi
elif [[ -n ${CI-} ]]; then
  fail "the root half of this test needs root under CI"
else
  echo "skipping the root half: not root"
fi

# Every ctest run that CI makes, directly or through make and the scripts.
missing=$(grep -n 'ctest ' "$src/Makefile" "$src/.ci/run" "$src"/scripts/*.sh | grep -v -- '--no-tests=error' || true)
[[ -z $missing ]] || fail "ctest without --no-tests=error: $missing"
echo "ok"
