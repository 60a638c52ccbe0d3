# Sourced by the kovra-mdhost scripts: `check NAME CONDITION` prints ok or FAILED and counts the failures;
# `work` is a temporary folder removed on exit; `reader` is the first virtual reader.
failures=0
check() {
  if eval "$2"; then echo "ok: $1"; else echo "FAILED: $1"; failures=$((failures + 1)); fi
}
work="$(mktemp -d)"
trap 'rm -rf "${work}"' EXIT
reader="Kovra VPCD 00 00"
