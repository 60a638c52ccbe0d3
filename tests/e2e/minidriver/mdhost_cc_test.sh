#!/usr/bin/env bash
# kovra-mdhost on a copy of the formatted "cc" token (two applets; run inside scripts/with-pcscd): a 2048-bit
# signature key generated through the card module lives on the second applet and signs with PKCS#1 v1.5
# (OpenSSL verifies), PSS with it is refused, and in the same login a key of the main applet is generated
# and signs; a new process finds both keys and signs again.
set -uo pipefail
host="$1"
lib="$2"
manifest="$3"
pin="$(sed -n 's/^user-pin=//p' "${manifest}")"
. "$(dirname "$0")/mdhost_checks.sh"
D="${work}/D"
mkdir -p "${D}"
F="${work}/F"
printf 'a file to sign on the second applet\n' >"${F}"

out="$("${host}" --lib "${lib}" --reader "${reader}" login user "${pin}" mkcont 0 gen 2 2048 cont 0 "${D}" \
  sign 0 2 sha256 "${F}" "${work}/S0" mkcont 1 gen 1 1024 cont 1 "${D}" sign 1 1 sha256 "${F}" "${work}/S1")"
status=$?
echo "${out}"
check "both generations and signatures succeed in one login" "[ ${status} -eq 0 ]"
check "OpenSSL verifies the second applet's signature" \
  "openssl dgst -sha256 -verify '${D}/0-sig.pem' -signature '${work}/S0' '${F}'"
check "the second applet's key has 2048 bits" "openssl pkey -pubin -in '${D}/0-sig.pem' -noout -text | grep -q '2048 bit'"
check "OpenSSL verifies the main applet's signature" \
  "openssl dgst -sha256 -verify '${D}/1-kx.pem' -signature '${work}/S1' '${F}'"

"${host}" --lib "${lib}" --reader "${reader}" login user "${pin}" sign 0 2 sha256 "${F}" "${work}/P" pss 32
check "a PSS signature with the second applet's key is refused" "[ $? -ne 0 ] && [ ! -s '${work}/P' ]"

cp "${D}/0-sig.pem" "${work}/before.pem"
out="$("${host}" --lib "${lib}" --reader "${reader}" login user "${pin}" cont 0 "${D}" sign 0 2 sha256 "${F}" "${work}/S2")"
status=$?
echo "${out}"
check "a new process signs with the key again" "[ ${status} -eq 0 ]"
check "its blob is unchanged" "cmp -s '${D}/0-sig.pem' '${work}/before.pem'"
check "OpenSSL verifies that signature" "openssl dgst -sha256 -verify '${D}/0-sig.pem' -signature '${work}/S2' '${F}'"

[ "${failures}" -eq 0 ]
