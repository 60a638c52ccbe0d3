#!/usr/bin/env bash
# kovra-mdhost's PIN commands on a Format5 fixture state (run inside scripts/with-pcscd): STATE names the
# preset, MANIFEST holds its user PIN and administrator key.
set -uo pipefail
host="$1"
lib="$2"
state="$3"
manifest="$4"
reader="Kovra VPCD 00 00"
pin="$(sed -n 's/^user-pin=//p' "${manifest}")"
key="$(sed -n 's/^admin-key=//p' "${manifest}")"
failures=0
run() { "${host}" --lib "${lib}" --reader "${reader}" "$@" 2>&1; }
# expect NAME STATUS LINE COMMANDS...: the exit status and one line of the output.
expect() {
  local name="$1" status="$2" line="$3"
  shift 3
  local out
  out="$(run "$@")"
  local got=$?
  if [ "${got}" -eq "${status}" ] && grep -qxF "${line}" <<<"${out}"; then
    echo "ok: ${name}"
  else
    echo "FAILED: ${name} (exit ${got}, wanted ${status} and \"${line}\")"
    echo "${out}"
    failures=$((failures + 1))
  fi
}
case "${state}" in
  f5)
    expect "user login" 0 "CardAuthenticatePin: 0x00000000" login user "${pin}" logout
    expect "administrator login" 0 "CardAuthenticateChallenge: 0x00000000" login admin "${key}" logout
    expect "unblock" 0 "CardUnblockPin: 0x00000000" unblock "${key}" 135790
    expect "the new PIN" 0 "CardAuthenticatePin: 0x00000000" login user 135790 logout
    expect "wrong PIN shows the tries" 1 "attempts remaining 4" login user 000000
    ;;
  f5-mustchange)
    expect "a PIN that must change" 1 "CardAuthenticatePin: 0x00000532" login user "${pin}"
    expect "the change" 0 "CardChangeAuthenticator: 0x00000000" chpin user "${pin}" 135790
    expect "the new PIN" 0 "CardAuthenticatePin: 0x00000000" login user 135790 logout
    ;;
  f5-noso)
    expect "no administrator: unblock" 1 "CardUnblockPin: 0x8010006C" unblock "${key}" 135790
    expect "no administrator: login" 1 "attempts remaining 0" login admin "${key}"
    expect "the user's change" 0 "CardChangeAuthenticator: 0x00000000" chpin user "${pin}" 135790
    expect "the user" 0 "CardAuthenticatePin: 0x00000000" login user 135790 logout
    ;;
  f5-nopolicy)
    # The policy from the settings: "pqMinLen" 2 reads as 4 ("pqMixChars" 0).
    expect "three characters" 1 "CardUnblockPin: 0x0000052D" unblock "${key}" 135
    expect "four characters" 0 "CardUnblockPin: 0x00000000" unblock "${key}" 1357
    expect "the new PIN" 0 "CardAuthenticatePin: 0x00000000" login user 1357 logout
    ;;
  f5-policy3)
    # A stored minimum of 3 reads as 4.
    expect "three characters" 1 "CardChangeAuthenticator: 0x80100004" chpin user "${pin}" 135
    expect "four characters" 0 "CardChangeAuthenticator: 0x00000000" chpin user "${pin}" 1357
    ;;
  plain | fips)
    # The host format's states: retries 5, policy minimum 6 and history 3.
    expect "user login" 0 "CardAuthenticatePin: 0x00000000" login user "${pin}" logout
    expect "wrong PIN shows the tries" 1 "attempts remaining 4" login user 000000
    expect "administrator login" 0 "CardAuthenticateChallenge: 0x00000000" login admin "${key}" logout
    expect "unblock" 0 "CardUnblockPin: 0x00000000" unblock "${key}" 135790
    expect "the new PIN, tries back at their maximum" 1 "attempts remaining 4" login user 000000
    expect "the new PIN" 0 "CardAuthenticatePin: 0x00000000" login user 135790 logout
    expect "the change" 0 "CardChangeAuthenticator: 0x00000000" chpin user 135790 975310
    expect "a PIN of the history" 1 "CardChangeAuthenticator: 0x80100004" chpin user 975310 135790
    expect "the changed PIN" 0 "CardAuthenticatePin: 0x00000000" login user 975310 logout
    if [ "${state}" = fips ]; then
      expect "no key change on a secure token" 1 "CardChangeAuthenticator: 0x80100022" chkey "${key}" "${key}"
    fi
    ;;
  cc)
    # The card module's unblock answers eight bytes, which carry no PUK for the companion applet: refused
    # (SCARD_W_SECURITY_VIOLATION), and neither applet changes.
    expect "user login" 0 "CardAuthenticatePin: 0x00000000" login user "${pin}" logout
    expect "administrator login" 0 "CardAuthenticateChallenge: 0x00000000" login admin "${key}" logout
    expect "unblock refused" 1 "CardUnblockPin: 0x8010006A" unblock "${key}" 135790
    expect "the refused PIN is no PIN" 1 "attempts remaining 4" login user 135790
    expect "the old PIN still logs in" 0 "CardAuthenticatePin: 0x00000000" login user "${pin}" logout
    expect "the change" 0 "CardChangeAuthenticator: 0x00000000" chpin user "${pin}" 135790
    expect "the new PIN" 0 "CardAuthenticatePin: 0x00000000" login user 135790 logout
    ;;
  *)
    echo "unknown state ${state}"
    exit 2
    ;;
esac
exit "${failures}"
