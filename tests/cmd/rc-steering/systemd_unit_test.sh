#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks the systemd unit there: its ExecStart names
# the installed binary, it is Type=notify with a watchdog, `systemd-analyze verify` passes (on the
# unit alone and with the local-broker drop-in), and `systemd-analyze security --offline=true` rates
# it 2.0 or lower.
# Usage: systemd_unit_test.sh CMAKE BUILD_DIR. Exit status 77 (skipped) without systemd-analyze.
set -euo pipefail

cmake=$1
build=$2
prefix=$(mktemp -d "${TMPDIR:-/tmp}/rc-steering-install.XXXXXX")
trap 'rm -rf "$prefix"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

"$cmake" --install "$build" --prefix "$prefix" >"$prefix/install.log" 2>&1 || {
  cat "$prefix/install.log" >&2
  fail "cmake --install into $prefix failed"
}
unit=$prefix/lib/systemd/system/rc-steering.service
for f in "$prefix/bin/rc-steering" "$unit" "$prefix/share/doc/rc-steering/rc-steering.env.example" \
  "$prefix/share/doc/rc-steering/local-broker.conf" "$prefix/share/man/man1/rc-steering.1"; do
  [ -f "$f" ] || fail "not installed: ${f#"$prefix"/}"
done
grep -qx "ExecStart=$prefix/bin/rc-steering --" "$unit" ||
  fail "ExecStart does not name the installed binary: $(grep '^ExecStart=' "$unit")"

grep -qx 'Type=notify' "$unit" || fail "the unit is not Type=notify"
grep -qE '^WatchdogSec=[1-9]' "$unit" || fail "the unit sets no watchdog"

if ! command -v systemd-analyze >/dev/null; then
  echo "SKIPPED: systemd-analyze is not installed (Debian package systemd): the unit was installed but not analysed"
  exit 77
fi

# Any message of verify (an unknown key, a missing binary, a Documentation= page that man cannot
# find: the installed one, through MANPATH) counts as a failure.
export MANPATH=$prefix/share/man
verify() {
  local out
  if ! out=$("$@" 2>&1) || [ -n "$out" ]; then
    echo "$out" >&2
    return 1
  fi
}
verify systemd-analyze verify "$unit" || fail "systemd-analyze verify $unit"
units=$prefix/units
mkdir -p "$units/rc-steering.service.d"
cp "$unit" "$units/"
cp "$prefix/share/doc/rc-steering/local-broker.conf" "$units/rc-steering.service.d/"
SYSTEMD_UNIT_PATH="$units:" verify systemd-analyze verify rc-steering.service ||
  fail "systemd-analyze verify with the local-broker drop-in"

report=$(systemd-analyze security --offline=true --threshold=20 "$unit" 2>&1) && rated=0 || rated=$?
overall=$(grep 'Overall exposure level' <<<"$report" || true)
echo "${overall:-no overall exposure level in the report}"
if [ "$rated" -ne 0 ]; then
  grep '✗' <<<"$report" >&2 || echo "$report" >&2
  fail "systemd-analyze security rates the unit above 2.0"
fi
