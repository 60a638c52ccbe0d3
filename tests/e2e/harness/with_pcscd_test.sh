#!/usr/bin/env bash
# Checks of scripts/with-pcscd itself: what the command sees, its status passed on, a card that cannot
# start failing the run at once, nothing left running and the machine's /run/pcscd as it was.
set -uo pipefail
with_pcscd="$1"
build="$2"
failures=0
check() {
  if eval "$2"; then echo "ok: $1"; else echo "FAILED: $1"; failures=$((failures + 1)); fi
}
before="$(ls -la /run/pcscd 2>&1)"
pids="$(mktemp)"  # the PID namespace of the run
# The runs that fail on purpose keep their folders: remove the ones made here.
runs_before="$(ls "${build}/pcsc/runs" 2>/dev/null)"
cleanup() {
  rm -f "${pids}"
  for r in $(ls "${build}/pcsc/runs" 2>/dev/null); do
    grep -qx "${r}" <<<"${runs_before}" || rm -rf -- "${build}/pcsc/runs/${r}"
  done
}
trap cleanup EXIT

"${with_pcscd}" --build "${build}" --card kovra0=--test-applet --card kovra1= -- sh -c '
  test -n "${KOVRA_PCSCD_PID}" && kill -0 "${KOVRA_PCSCD_PID}" || exit 10
  kill -0 "${KOVRA_VCARD_PID_KOVRA0}" && kill -0 "${KOVRA_VCARD_PID_KOVRA1}" || exit 11
  test -d "${KOVRA_PCSC_RUN}" || exit 12
  readlink /proc/self/ns/pid >"$0"
  exit 7' "${pids}"
check "the command's status is the run's status" "[ $? -eq 7 ]"
# The run has a PID namespace of its own: no process may be left in it.
namespace="$(cat "${pids}")"
check "the run had its own PID namespace" "[ -n '${namespace}' ] && [ '${namespace}' != \"\$(readlink /proc/self/ns/pid)\" ]"
left=0
for ns in /proc/[0-9]*/ns/pid; do [ "$(readlink "${ns}" 2>/dev/null)" = "${namespace}" ] && left=1; done
check "nothing it started is left running" "[ ${left} -eq 0 ]"

start=$(date +%s)
"${with_pcscd}" --build "${build}" --card "kovra0=--atr 99" -- true 2>/dev/null
status=$?
check "a card that cannot start fails the run" "[ ${status} -ne 0 ]"
check "... without waiting for the time-out" "[ $(( $(date +%s) - start )) -lt 8 ]"

"${with_pcscd}" --build "${build}" --card bogus=x -- true 2>/dev/null
check "an unknown slot is refused" "[ $? -ne 0 ]"

# --run-as: the cards and the command run as that user (pcscd stays root's); nothing they make is root's.
as_dir="$(mktemp -d)"
chown nobody: "${as_dir}"
"${with_pcscd}" --build "${build}" --run-as nobody --card "kovra0=--log ${as_dir}/apdu.log" -- \
  sh -c 'id -u >"$0/uid"; touch "$0/made"; ps -o user= -p "${KOVRA_VCARD_PID_KOVRA0}" >"$0/card-user"' "${as_dir}"
check "--run-as runs the command as that user" "[ \"\$(cat '${as_dir}/uid' 2>/dev/null)\" = \"\$(id -u nobody)\" ]"
check "--run-as runs the cards as that user" "[ \"\$(cat '${as_dir}/card-user' 2>/dev/null)\" = nobody ]"
check "... and nothing they made is root's" "[ -z \"\$(find '${as_dir}' -user root ! -path '${as_dir}')\" ]"
check "... the card's log among them" "[ \"\$(stat -c %U '${as_dir}/apdu.log' 2>/dev/null)\" = nobody ]"
rm -rf -- "${as_dir}"

check "the machine's /run/pcscd is as it was" "[ \"\$(ls -la /run/pcscd 2>&1)\" = \"\${before}\" ]"
exit "${failures}"
