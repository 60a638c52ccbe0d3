#!/usr/bin/env bash
# kovra-mdhost's key commands on a copy of the formatted "plain" token (run inside scripts/with-pcscd): a
# generated RSA-2048 key signs a file and OpenSSL verifies the signature with the exported public key; an
# imported OpenSSL key signs with PSS and decrypts OpenSSL's ciphertext; the container goes again; a
# generated P-256 key (dwKeySpec 3) signs and OpenSSL verifies the DER signature.
set -uo pipefail
host="$1"
lib="$2"
manifest="$3"
pin="$(sed -n 's/^user-pin=//p' "${manifest}")"
. "$(dirname "$0")/mdhost_checks.sh"
D="${work}/D"
mkdir -p "${D}"
F="${work}/F"
S="${work}/S"
printf 'a file to sign\n' >"${F}"

out="$("${host}" --lib "${lib}" --reader "${reader}" login user "${pin}" mkcont 0 gen 1 2048 cont 0 "${D}" \
  sign 0 1 sha256 "${F}" "${S}")"
status=$?
echo "${out}"
check "generation, export and signature succeed" "[ ${status} -eq 0 ]"
check "the exchange key is written" "[ -s '${D}/0-kx.pem' ] && [ ! -e '${D}/0-sig.pem' ]"
check "OpenSSL verifies the signature" "openssl dgst -sha256 -verify '${D}/0-kx.pem' -signature '${S}' '${F}'"
check "the key has 2048 bits" "openssl pkey -pubin -in '${D}/0-kx.pem' -noout -text | grep -q '2048 bit'"

# An imported key (signature kind): PSS with a 32-byte salt.
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out "${work}/key.pem" 2>/dev/null
openssl pkey -in "${work}/key.pem" -pubout -out "${work}/pub.pem"
out="$("${host}" --lib "${lib}" --reader "${reader}" login user "${pin}" mkcont 1 import 2 "${work}/key.pem" \
  cont 1 "${D}" sign 1 2 sha384 "${F}" "${S}" pss 32)"
status=$?
echo "${out}"
check "import and PSS signature succeed" "[ ${status} -eq 0 ]"
check "the blob is the imported key" "cmp -s '${D}/1-sig.pem' '${work}/pub.pem'"
check "OpenSSL verifies the PSS signature" "openssl dgst -sha384 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 -verify '${work}/pub.pem' -signature '${S}' '${F}'"

# Decryption of OpenSSL's ciphertext with the generated exchange key.
printf 'secret text' >"${work}/plain"
openssl pkeyutl -encrypt -pubin -inkey "${D}/0-kx.pem" -in "${work}/plain" -out "${work}/cipher"
out="$("${host}" --lib "${lib}" --reader "${reader}" login user "${pin}" decrypt 0 "${work}/cipher" "${work}/out")"
status=$?
echo "${out}"
check "decryption succeeds" "[ ${status} -eq 0 ] && cmp -s '${work}/plain' '${work}/out'"

out="$("${host}" --lib "${lib}" --reader "${reader}" login user "${pin}" rmcont 1 cont 1 "${D}")"
echo "${out}"
check "a deleted container has no keys" "grep -q 'CardGetContainerInfo: 0x80100030' <<<\"\${out}\""

out="$("${host}" --lib "${lib}" --reader "${reader}" login user "${pin}" mkcont 2 gen 3 256 cont 2 "${D}" \
  sign 2 3 sha256 "${F}" "${S}")"
status=$?
echo "${out}"
check "P-256 generation and signature succeed" "[ ${status} -eq 0 ]"
check "OpenSSL verifies the ECDSA signature" "openssl dgst -sha256 -verify '${D}/2-sig.pem' -signature '${S}' '${F}'"
exit "${failures}"
