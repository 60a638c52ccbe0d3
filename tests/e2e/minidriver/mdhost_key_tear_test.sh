#!/usr/bin/env bash
# A key generation through kovra-mdhost (SPEC BITS, by default an RSA-1024 exchange key) torn by the card
# (--tear k: command k+1 does not run, the card comes back 200 ms later) at every STEP-th command of the
# creation, each on a fresh copy of "plain" behind a private pcscd: afterwards a new process logs in, the
# container shows no key or a key that signs, the next generation succeeds and its key signs a file that
# OpenSSL verifies. Last, the creation's final command runs but its answer is lost: the key is there and
# signs.
# Arguments: with-pcscd build kovra-mdhost library fixture [SPEC BITS [STEP]]
set -uo pipefail
withpcscd="$1"
build="$2"
host="$3"
lib="$4"
fixture="$5"
keyspec="${6:-1}"
bits="${7:-1024}"
step="${8:-2}"
# The public key the container shows for the key's kind (exchange for specs 1, 6 and 7).
case "${keyspec}" in
  1 | 6 | 7) pem="0-kx.pem" ;;
  *) pem="0-sig.pem" ;;
esac
pin="$(sed -n 's/^user-pin=//p' "${fixture%.state}.manifest")"
. "$(dirname "$0")/mdhost_checks.sh"
last() { grep -E '^[0-9]+ ' "$1" | tail -1 | cut -d' ' -f1; }
printf 'a file to sign\n' >"${work}/F"

# A clean run: the commands up to the login, and up to the end of the creation.
cp "${fixture}" "${work}/clean.state"
"${withpcscd}" --build "${build}" --card "kovra0=--state ${work}/clean.state --log ${work}/clean.log" -- sh -c "
  '${host}' --lib '${lib}' --reader '${reader}' login user '${pin}' >/dev/null &&
  cp '${work}/clean.log' '${work}/first.log' &&
  '${host}' --lib '${lib}' --reader '${reader}' login user '${pin}' mkcont 0 gen ${keyspec} ${bits} >/dev/null"
check "the clean run succeeds" "[ $? -eq 0 ]"
from=$(last "${work}/first.log")
to=$(last "${work}/clean.log")
check "the creation sends commands" "[ -n '${from}' ] && [ -n '${to}' ] && [ ${to} -gt $((from + 5)) ]"
[ "${failures}" -eq 0 ] || exit "${failures}"

# One creation with the card option FAULT ("--tear k" or "--remove-after k"), then a new process: what the
# container shows ("shown-signs" or "none-shown" in SHOWN), and the next generation there.
torn() {
  local fault="$1" shown="$2"
  cp "${fixture}" "${work}/torn.state"
  rm -rf "${work}/D" && mkdir -p "${work}/D"
  out="$("${withpcscd}" --build "${build}" --card "kovra0=--state ${work}/torn.state ${fault}:200" -- sh -c "
    '${host}' --lib '${lib}' --reader '${reader}' login user '${pin}' >/dev/null
    '${host}' --lib '${lib}' --reader '${reader}' login user '${pin}' mkcont 0 gen ${keyspec} ${bits}
    echo torn \$?
    sleep 1
    '${host}' --lib '${lib}' --reader '${reader}' login user '${pin}' cont 0 '${work}/D'
    if [ -s '${work}/D/${pem}' ]; then
      '${host}' --lib '${lib}' --reader '${reader}' login user '${pin}' sign 0 ${keyspec} sha256 '${work}/F' '${work}/S0' &&
      openssl dgst -sha256 -verify '${work}/D/${pem}' -signature '${work}/S0' '${work}/F' >/dev/null && echo shown-signs
    else
      echo none-shown
    fi
    rm -f '${work}/D/${pem}'
    '${host}' --lib '${lib}' --reader '${reader}' login user '${pin}' mkcont 0 gen ${keyspec} ${bits} cont 0 '${work}/D' \
      sign 0 ${keyspec} sha256 '${work}/F' '${work}/S' && echo next-ok
  " 2>&1)"
  check "${fault}: the torn run fails" "grep -qE '^torn [1-9]' <<<\"\${out}\""
  check "${fault}: what the container shows signs" "grep -qE '^(${shown})\$' <<<\"\${out}\""
  check "${fault}: the next generation succeeds" "grep -qx next-ok <<<\"\${out}\""
  check "${fault}: OpenSSL verifies its signature" \
    "openssl dgst -sha256 -verify '${work}/D/${pem}' -signature '${work}/S' '${work}/F' >/dev/null"
  [ "${failures}" -eq 0 ] || echo "${out}"
}

for ((k = from + 1; k < to; k += step)); do
  torn "--tear ${k}" "shown-signs|none-shown"
  [ "${failures}" -eq 0 ] || break
done
# The creation's last command (the map write) carried out and its answer lost: the next process finds the
# key, and it signs.
[ "${failures}" -eq 0 ] && torn "--remove-after ${to}" "shown-signs"
exit "${failures}"
