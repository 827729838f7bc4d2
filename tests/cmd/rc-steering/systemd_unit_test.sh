#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks the systemd unit there: its ExecStart names
# the installed binary, it is Type=notify with a watchdog, `systemd-analyze verify` passes (on the
# unit alone, with the local-broker drop-in and with the real-time drop-in; the broker's real-time
# drop-in on a stand-in broker unit), and `systemd-analyze security --offline=true` rates it 2.0 or
# lower, alone and with the real-time drop-in, which lets sched_setscheduler through the filter.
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
  "$prefix/share/doc/rc-steering/local-broker.conf" "$prefix/share/doc/rc-steering/realtime.conf" \
  "$prefix/share/doc/rc-steering/mosquitto-realtime.conf" "$prefix/share/man/man1/rc-steering.1"; do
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
cp "$prefix/share/doc/rc-steering/realtime.conf" "$units/rc-steering.service.d/"
SYSTEMD_UNIT_PATH="$units:" verify systemd-analyze verify rc-steering.service ||
  fail "systemd-analyze verify with the local-broker and real-time drop-ins"
# The broker's drop-in on a unit of the same shape as Debian's mosquitto.service.
mkdir -p "$units/mosquitto.service.d"
printf '[Unit]\nDescription=stand-in broker\n[Service]\nType=notify\nExecStart=/bin/true\n' >"$units/mosquitto.service"
cp "$prefix/share/doc/rc-steering/mosquitto-realtime.conf" "$units/mosquitto.service.d/realtime.conf"
SYSTEMD_UNIT_PATH="$units:" verify systemd-analyze verify mosquitto.service ||
  fail "systemd-analyze verify of a broker unit with mosquitto-realtime.conf"

# rate NAME ARGS...: systemd-analyze security of a unit, 2.0 at most.
rate() {
  local name=$1 report rated overall
  shift
  report=$("$@" systemd-analyze security --offline=true --threshold=20 "$name" 2>&1) && rated=0 || rated=$?
  overall=$(grep 'Overall exposure level' <<<"$report" || true)
  echo "${overall:-no overall exposure level in the report}"
  if [ "$rated" -ne 0 ]; then
    grep '✗' <<<"$report" >&2 || echo "$report" >&2
    fail "systemd-analyze security rates $name above 2.0"
  fi
  REPORT=$report
}
rate "$unit" env
# With the real-time drop-in (the local-broker one changes nothing here): the filter must let the
# service set its threads' policy, or the drop-in would only cost a warning at every start.
rate rc-steering.service env SYSTEMD_UNIT_PATH="$units:"
grep -q 'sched_setscheduler is allowed' <<<"$REPORT" ||
  fail "with realtime.conf, the system call filter still refuses sched_setscheduler"
