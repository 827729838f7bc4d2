#!/usr/bin/env bash
# Builds the Debian package with scripts/package into a temporary directory and checks it: the file
# list and modes, the conffile, the unit (Type=notify with a watchdog, ExecStart on /usr/bin, neither
# enabled nor started at install, restarted after an upgrade only when running, stopped on removal;
# systemd-analyze verify and security), the hardening of the packaged binary, the manual page,
# lintian's verdict (no error, no warning), and that the source tree is left as git saw it.
# Usage: package_test.sh SOURCE_DIR HARDENING_TEST. Exit status 77 (skipped) without the tools.
# PACKAGE_ARCH=arm64 (or armhf) checks a cross-built package instead of one for this machine.
set -euo pipefail

src=$1
hardening_test=$2
for tool in dpkg-buildpackage dh lintian man; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIPPED: $tool is not installed (scripts/install-deps installs it)"
    exit 77
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/rc-steering-package-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=1
}

tree_state() {
  if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git -C "$src" status --porcelain --untracked-files=all
  fi
}
before=$(tree_state)
arch=${PACKAGE_ARCH:-$(dpkg --print-architecture)}
PACKAGE_LINTIAN=no JOBS=${JOBS:-4} bash "$src/scripts/package" --arch "$arch" "$work/out" >"$work/package.log" 2>&1 || {
  cat "$work/package.log" >&2
  echo "FAIL: scripts/package failed" >&2
  exit 1
}
[ "$(tree_state)" = "$before" ] || fail "the package build changed the source tree: $(diff <(echo "$before") <(tree_state))"

version=$(cd "$src" && dpkg-parsechangelog -S Version)
deb=$work/out/rc-steering_${version}_$arch.deb
[ -f "$deb" ] || {
  ls -l "$work/out" >&2
  echo "FAIL: no $(basename "$deb")" >&2
  exit 1
}

# Every regular file, with its mode and owner; directories are implied.
want="-rw------- root/root ./etc/rc-steering/rc-steering.env
-rw-r--r-- root/root ./lib/systemd/system/rc-steering.service
-rwxr-xr-x root/root ./usr/bin/rc-steering
-rw-r--r-- root/root ./usr/share/doc/rc-steering/README.md.gz
-rw-r--r-- root/root ./usr/share/doc/rc-steering/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/rc-steering/copyright
-rw-r--r-- root/root ./usr/share/doc/rc-steering/examples/haproxy-rabbitmq-mqtt.cfg
-rw-r--r-- root/root ./usr/share/doc/rc-steering/local-broker.conf
-rw-r--r-- root/root ./usr/share/doc/rc-steering/mosquitto-realtime.conf
-rw-r--r-- root/root ./usr/share/doc/rc-steering/realtime.conf
-rw-r--r-- root/root ./usr/share/lintian/overrides/rc-steering
-rw-r--r-- root/root ./usr/share/man/man1/rc-steering.1.gz"
want=$(LC_ALL=C sort <<<"$want")
got=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $2, $6}' | LC_ALL=C sort)
[ "$got" = "$want" ] || fail "file list differs (< wanted, > packaged):
$(diff <(echo "$want") <(echo "$got") || true)"

dpkg-deb -R "$deb" "$work/root"
control=$work/root/DEBIAN
[ "$(cat "$control/conffiles" 2>/dev/null)" = /etc/rc-steering/rc-steering.env ] ||
  fail "conffiles: $(cat "$control/conffiles" 2>/dev/null || echo none)"
grep -q '^MQTT_TOPIC_STEERING=' "$work/root/etc/rc-steering/rc-steering.env" ||
  fail "the environment file is not the example"
dpkg-deb -f "$deb" Depends | grep -q 'libssl3' || fail "no dependency on libssl3: $(dpkg-deb -f "$deb" Depends)"

unit=$work/root/lib/systemd/system/rc-steering.service
for line in 'Type=notify' 'NotifyAccess=main' 'WatchdogSec=10' 'Restart=on-failure' 'ExecStart=/usr/bin/rc-steering --'; do
  grep -qx "$line" "$unit" || fail "the unit lacks $line"
done
# Not enabled nor started at install; an upgrade restarts it only when it runs (try-restart).
if grep -E 'deb-systemd-invoke (start|restart)|systemctl.*(start|enable)' "$control/postinst" | grep -v try-restart; then
  fail "postinst starts or enables the unit"
fi
grep -q "deb-systemd-invoke try-restart 'rc-steering.service'" "$control/postinst" ||
  fail "postinst does not restart a running service after an upgrade"

# Removing the package stops the service (and only a removal: an upgrade restarts it instead).
grep -qF "deb-systemd-invoke stop 'rc-steering.service'" "$control/prerm" 2>/dev/null &&
  grep -qF '[ "$1" = remove ]' "$control/prerm" || fail "prerm does not stop the unit on removal"

# The packaged unit passes systemd-analyze verify (its ExecStart pointed at the unpacked binary, its
# manual page found in the package) and rates 2.0 or lower.
if command -v systemd-analyze >/dev/null; then
  sed "s|^ExecStart=/usr/bin/|ExecStart=$work/root/usr/bin/|" "$unit" >"$work/rc-steering.service"
  if ! out=$(MANPATH=$work/root/usr/share/man systemd-analyze verify "$work/rc-steering.service" 2>&1) ||
    [ -n "$out" ]; then
    fail "systemd-analyze verify: $out"
  fi
  systemd-analyze security --offline=true --root="$work/root" --threshold=20 rc-steering.service \
    >"$work/security.txt" 2>&1 || fail "systemd-analyze security rates the unit above 2.0: $(tail -n 1 "$work/security.txt")"
fi

bash "$hardening_test" "$work/root/usr/bin/rc-steering" dynamic fortify || fail "the packaged binary's hardening"

# The page renders without a warning and has the sections a reader looks for.
page=$work/root/usr/share/man/man1/rc-steering.1.gz
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null) || true
[ -z "$warnings" ] || fail "man warns: $warnings"
text=$(LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$page" 2>/dev/null | col -b)
for section in NAME SYNOPSIS OPTIONS ENVIRONMENT 'EXIT STATUS' SIGNALS FILES EXAMPLES; do
  grep -qx "$section" <<<"$text" || fail "the manual page has no $section section"
done

# lintian as a Debian maintainer runs it, on the .changes (binary packages and buildinfo).
if ! report=$(lintian --fail-on error,warning "$work/out/rc-steering_${version}_$arch.changes" 2>&1); then
  echo "$report" >&2
  fail "lintian reports errors or warnings"
fi
tags=$(grep -E '^[EWIPX]: ' <<<"$report" || true)
echo "lintian: ${tags:-no tag}"

[ "$failed" -eq 0 ] && echo "$(basename "$deb"): as it should be"
exit "$failed"
