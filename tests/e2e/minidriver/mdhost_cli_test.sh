#!/usr/bin/env bash
# kovra-mdhost on the "files" fixture (run inside scripts/with-pcscd): the root's files without "mscp",
# the card identifier, capabilities and free space.
set -uo pipefail
host="$1"
lib="$2"
. "$(dirname "$0")/mdhost_checks.sh"
ls_out="$("${host}" --lib "${lib}" --reader "${reader}" ls /)"
ls_status=$?
echo "${ls_out}"
check "ls succeeds" "[ ${ls_status} -eq 0 ]"
check "ls lists ac1" "grep -qx ac1 <<<\"\${ls_out}\""
check "ls lists cardid" "grep -qx cardid <<<\"\${ls_out}\""
check "ls never lists mscp" "! grep -qx mscp <<<\"\${ls_out}\""
cat_out="$("${host}" --lib "${lib}" --reader "${reader}" cat / cardid)"
echo "${cat_out}"
check "cardid is item 1, item 2, ten zero bytes" "grep -qx 4B560004ABCD00000000000000000000 <<<\"\${cat_out}\""
caps_out="$("${host}" --lib "${lib}" --reader "${reader}" caps)"
check "caps TRUE/TRUE" "grep -q 'certificate compression TRUE key generation TRUE' <<<\"\${caps_out}\""
df_out="$("${host}" --lib "${lib}" --reader "${reader}" --version 5 df)"
check "df unknown thrice" "grep -qx '0xFFFFFFFF 0xFFFFFFFF 0xFFFFFFFF' <<<\"\${df_out}\""
"${host}" --lib "${lib}" --reader "${reader}" cat / nosuch >/dev/null
check "a failing call exits non-zero" "[ $? -ne 0 ]"
exit "${failures}"
