#!/usr/bin/env bash
# kovra-mdhost's agreement commands on a copy of the formatted "plain" token (run inside scripts/with-pcscd):
# an imported P-384 and a generated P-256 exchange key agree with OpenSSL peers, and each derivation equals
# what OpenSSL computes from its own side of the agreement.
set -uo pipefail
host="$1"
lib="$2"
manifest="$3"
pin="$(sed -n 's/^user-pin=//p' "${manifest}")"
. "$(dirname "$0")/mdhost_checks.sh"
hex() { od -An -v -tx1 "$1" | tr -d ' \n' | tr 'a-f' 'A-F'; }
D="${work}/D"
mkdir -p "${D}"

# The card's key (imported, so OpenSSL holds it too) and a peer, P-384.
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out "${work}/key.pem" 2>/dev/null
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out "${work}/peer.pem" 2>/dev/null
openssl pkey -in "${work}/peer.pem" -pubout -out "${work}/peer-pub.pem"
out="$("${host}" --lib "${lib}" --reader "${reader}" login user "${pin}" mkcont 0 import 7 "${work}/key.pem" \
  cont 0 "${D}" agree 0 "${work}/peer-pub.pem" derive 1 HASH SHA256 derive 1 HMAC SHA384 derive 1 TLS_PRF)"
status=$?
echo "${out}"
check "import, agreement and derivations succeed" "[ ${status} -eq 0 ]"
check "the first agreement has index 1" "grep -q '^agreement 1$' <<<\"\${out}\""
openssl pkeyutl -derive -inkey "${work}/peer.pem" -peerkey "${D}/0-kx.pem" -out "${work}/z" 2>/dev/null
check "OpenSSL agrees with the exported key" "[ \"\$(wc -c <'${work}/z')\" -eq 48 ]"
z="$(hex "${work}/z")"
mapfile -t derived < <(grep -E '^[0-9A-F]{32,}$' <<<"${out}")
sha="$(openssl dgst -sha256 -binary "${work}/z" | od -An -v -tx1 | tr -d ' \n' | tr 'a-f' 'A-F')"
hmac="$(openssl dgst -sha384 -mac HMAC -macopt "hexkey:${z}" -binary "${work}/z" | od -An -v -tx1 | tr -d ' \n' |
  tr 'a-f' 'A-F')"
seed="$(printf 'key expansion' | od -An -v -tx1 | tr -d ' \n')$(printf '%064d' 0)"
prf="$(openssl kdf -keylen 48 -kdfopt digest:MD5-SHA1 -kdfopt "hexsecret:${z}" -kdfopt "hexseed:${seed}" TLS1-PRF |
  tr -d ':\n' | tr 'a-f' 'A-F')"
check "HASH SHA256 is OpenSSL's" "[ '${derived[0]:-}' = '${sha}' ]"
check "HMAC keyed with the secret is OpenSSL's" "[ '${derived[1]:-}' = '${hmac}' ]"
check "TLS_PRF is OpenSSL's" "[ '${derived[2]:-}' = '${prf}' ]"

# A generated P-256 exchange key; the default hash is SHA-1.
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "${work}/peer256.pem" 2>/dev/null
openssl pkey -in "${work}/peer256.pem" -pubout -out "${work}/peer256-pub.pem"
out="$("${host}" --lib "${lib}" --reader "${reader}" login user "${pin}" mkcont 1 gen 6 256 cont 1 "${D}" \
  agree 1 "${work}/peer256-pub.pem" derive 1 HASH)"
status=$?
echo "${out}"
check "generation, agreement and derivation succeed" "[ ${status} -eq 0 ]"
openssl pkeyutl -derive -inkey "${work}/peer256.pem" -peerkey "${D}/1-kx.pem" -out "${work}/z256" 2>/dev/null
sha1="$(openssl dgst -sha1 -binary "${work}/z256" | od -An -v -tx1 | tr -d ' \n' | tr 'a-f' 'A-F')"
check "HASH is SHA-1 of OpenSSL's secret" "grep -qx '${sha1}' <<<\"\${out}\""

# Without a login no agreement is made.
out="$("${host}" --lib "${lib}" --reader "${reader}" agree 1 "${work}/peer256-pub.pem")"
echo "${out}"
check "an agreement needs the user's login" "grep -q 'CardConstructDHAgreement: 0x8010006A' <<<\"\${out}\""
exit "${failures}"
