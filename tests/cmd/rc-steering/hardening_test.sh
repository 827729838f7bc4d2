#!/usr/bin/env bash
# Checks the built rc-steering binary, of any architecture we build for, for the hardening of its
# build: full RELRO (GNU_RELRO and BIND_NOW), stack canaries (__stack_chk_fail), fortified calls
# (__*_chk, unless the build leaves FORTIFY out), branch protection where the architecture has it
# (CET's endbr64 landing pads on x86-64, pointer authentication on arm64), and for a dynamic build a
# position-independent executable linked against the system's libssl, libcrypto and libprotobuf; a
# static build is one that needs no shared library but glibc's and libsystemd.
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

# Branch protection, in the code itself: Debian's start files and libraries are built without it, so
# the linker leaves the executable without the property note that would make the kernel enforce
# landing pads; the instructions are there all the same (and pointer authentication works without
# the note). A build without the flag has a handful, from the start files; ours has thousands.
machine=$(sed -nE 's/^ *Machine: +//p' <<<"$header")
branch_protection() {
  local objdump=$1 pattern=$2 what=$3 count
  if ! command -v "$objdump" >/dev/null; then
    fail "no $objdump to look for $what"
    return
  fi
  count=$("$objdump" -d --no-show-raw-insn "$binary" | grep -cE "$pattern" || true)
  [ "$count" -ge 100 ] || fail "$what: only $count instructions"
}
case "$machine" in
  *X86-64*) branch_protection x86_64-linux-gnu-objdump '\sendbr64\b' "CET landing pads (endbr64)" ;;
  *AArch64*) branch_protection aarch64-linux-gnu-objdump '\s(paciasp|pacibsp)\b' "pointer authentication (paciasp)" ;;
  *ARM*) ;;  # 32-bit ARM has no branch protection
  *) fail "unknown machine: $machine" ;;
esac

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
    others=$(grep -F 'NEEDED' <<<"$dynamic" | grep -vE '\[(libc|libm|libsystemd|ld-linux[-a-z0-9_]*)\.so' || true)
    [ -z "$others" ] || fail "static build needs other shared libraries: $others"
    ;;
  *)
    echo "hardening_test.sh: linkage must be dynamic or static, not $linkage" >&2
    exit 2
    ;;
esac

[ "$failed" -eq 0 ] && echo "$binary: $linkage, hardened as built"
exit "$failed"
