#!/usr/bin/env bash
# kovra-mdhost on a copy of the "f5-pki" fixture (run inside scripts/with-pcscd): the first acquisition
# builds the container map; the records, the certificate names and the roots; a later run changes
# nothing on the card; bump counts cardcf up as the Base CSP does.
set -uo pipefail
host="$1"
lib="$2"
log="$3"
. "$(dirname "$0")/mdhost_checks.sh"
out="$("${host}" --lib "${lib}" --reader "${reader}" login user 246810 cmap ls mscp roots logout)"
status=$?
echo "${out}"
check "the sequence succeeds" "[ ${status} -eq 0 ]"
check "record 0: N, both keys 2048" "grep -qx '0 \"N\" flags 0x01 sig 2048 kx 2048' <<<\"\${out}\""
check "record 1: M, the default" "grep -qx '1 \"M\" flags 0x03 sig 0 kx 1024' <<<\"\${out}\""
check "record 2: E, P-256" "grep -qx '2 \"E\" flags 0x01 sig 0 kx 256' <<<\"\${out}\""
check "kxc00 and kxc01 listed" "grep -qx kxc00 <<<\"\${out}\" && grep -qx kxc01 <<<\"\${out}\""
check "no signature certificate" "! grep -q '^ksc' <<<\"\${out}\""
check "roots R1 then R2" "[ \"\$(grep '^/CN=' <<<\"\${out}\" | tr '\n' ' ')\" = '/CN=R1 /CN=R2 ' ]"
changes() { awk '$3 ~ /^(8016|8015|00E4|801A|800A)/' "${log}" | wc -l; }
before=$(changes)
out2="$("${host}" --lib "${lib}" --reader "${reader}" cat / cardcf)"
echo "${out2}"
after=$(changes)
check "a later acquisition creates and writes nothing" "[ ${before} -eq ${after} ]"
check "cardcf counted up once" "grep -qE '^....11002100\$' <<<\"\${out2}\""
bump="$("${host}" --lib "${lib}" --reader "${reader}" bump cat / cardcf)"
echo "${bump}"
check "bump adds one to both counters" "grep -qE '^cardcf ....12002200\$' <<<\"\${bump}\""
exit "${failures}"
