#!/usr/bin/env bash
# scripts/demo --build BUILD with no display and a private XDG_DATA_HOME: the private pcscd route, the
# demo folder's modes, the screenshot, nothing left running, and a second run that keeps the token.
# Once libkovramd.so serves CardAcquireContext, the run must also connect: status 0 and "(v7)".
set -uo pipefail
demo="$1"
build="$2"
failures=0
check() {
  if eval "$2"; then echo "ok: $1"; else echo "FAILED: $1"; failures=$((failures + 1)); fi
}
data="$(mktemp -d)"
trap 'rm -rf -- "${data}"' EXIT
D="${data}/kovra/demo"
serves=0
nm -D --defined-only "${build}/lib/libkovramd.so" 2>/dev/null | grep -qw CardAcquireContext && serves=1

out="$(env -u DISPLAY XDG_DATA_HOME="${data}" "${demo}" --build "${build}" --private 2>&1)"
status=$?
echo "${out}"
check "the screenshot exists" "[ -s '${D}/travane.png' ]"
check "its path is printed" "grep -q 'screenshot: ${D}/travane.png' <<<\"\${out}\""
check "the token state is 0600" "[ \"\$(stat -c %a '${D}/token.state')\" = 600 ]"
check "in a 0700 folder" "[ \"\$(stat -c %a '${D}')\" = 700 ]"
check "the hive is 0600" "[ \"\$(stat -c %a '${D}/machine.reg')\" = 600 ]"
check "the hive names the library" "grep -q 'libkovramd.so' '${D}/machine.reg'"
if [ "${serves}" -eq 1 ]; then
  check "the demo connects" "[ ${status} -eq 0 ]"
  check "Travane accepted version 7" "grep -q '(v7)' <<<\"\${out}\""
else
  check "Travane names the missing entry" "grep -q 'has no CardAcquireContext' <<<\"\${out}\""
fi
left=0
for p in /proc/[0-9]*; do
  cmd="$(tr '\0' ' ' <"${p}/cmdline" 2>/dev/null)"
  case "${cmd}" in *"${D}"*) left=1 ;; esac
done
check "nothing of the demo is left running" "[ ${left} -eq 0 ]"

out2="$(env -u DISPLAY XDG_DATA_HOME="${data}" "${demo}" --build "${build}" --private 2>&1)"
check "a second run keeps the token" "grep -q 'the token of an earlier run' <<<\"\${out2}\" && [ -e '${D}/token.state' ]"
exit "${failures}"
