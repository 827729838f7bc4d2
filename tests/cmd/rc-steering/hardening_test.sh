#!/usr/bin/env bash
# Checks the built rc-steering binary for the hardening of its build: full RELRO (GNU_RELRO and
# BIND_NOW), stack canaries (__stack_chk_fail), fortified calls (__*_chk, unless the build leaves
# FORTIFY out), and for a dynamic build a position-independent executable linked against the
# system's libssl, libcrypto and libprotobuf; a static build is one that needs no shared library
# but glibc's and libsystemd.
# Usage: hardening_test.sh BINARY dynamic|static fortify|nofortify
set -euo pipefail

binary=$1
linkage=$2
fortify=$3
failed=0

fail() {
  echo "FAIL: $*" >&2
  failed=1
}

header=$(readelf -hW "$binary")
dynamic=$(readelf -dW "$binary")
segments=$(readelf -lW "$binary")
symbols=$(readelf -sW "$binary")

grep -q 'GNU_RELRO' <<<"$segments" || fail "no GNU_RELRO segment"
grep -q '__stack_chk_fail' <<<"$symbols" || fail "no stack canaries (__stack_chk_fail)"
if [ "$fortify" = fortify ]; then
  grep -qE '__[a-z0-9_]+_chk\b' <<<"$(grep -v '__stack_chk' <<<"$symbols")" || fail "no fortified calls (__*_chk)"
fi

case "$linkage" in
  dynamic)
    grep -qE 'Type: +DYN' <<<"$header" || fail "not position-independent: $(grep 'Type:' <<<"$header")"
    grep -qE 'FLAGS_1.*\bPIE\b' <<<"$dynamic" || fail "FLAGS_1 lacks PIE"
    grep -qE '\(FLAGS\).*\bBIND_NOW\b' <<<"$dynamic" || fail "not linked with -z now (no BIND_NOW)"
    for lib in libssl.so libcrypto.so libprotobuf.so; do
      grep -qF "NEEDED) Shared library: [$lib" <<<"$(tr -s ' ' <<<"$dynamic")" || fail "does not link the system's $lib"
    done
    ;;
  static)
    grep -qE 'Type: +DYN' <<<"$header" || fail "not position-independent: $(grep 'Type:' <<<"$header")"
    grep -qE '\(FLAGS\).*\bBIND_NOW\b' <<<"$dynamic" || fail "not linked with -z now (no BIND_NOW)"
    others=$(grep -F 'NEEDED' <<<"$dynamic" | grep -vE '\[(libc|libm|libsystemd|ld-linux-x86-64)\.so' || true)
    [ -z "$others" ] || fail "static build needs other shared libraries: $others"
    ;;
  *)
    echo "hardening_test.sh: linkage must be dynamic or static, not $linkage" >&2
    exit 2
    ;;
esac

[ "$failed" -eq 0 ] && echo "$binary: $linkage, hardened as built"
exit "$failed"
