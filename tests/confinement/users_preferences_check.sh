#!/bin/sh
# A user's own preferences change no test's outcome:
#   users_preferences_check.sh ORVIK TEST_PROGRAM...
# Makes a user's HOME whose preferences say German ("orvik preferences set
# --locale de", as the user would), runs each TEST_PROGRAM whole as that
# user (HOME there; no XDG folders, LOCALAPPDATA or private home of a
# test), and checks that they pass and that none of the user's files
# changed.
set -u
orvik="$1"
shift
user="$(mktemp -d)"
trap 'rm -rf "$user"' EXIT
fail() { echo "FAIL: $*"; cat "$user.out" 2>/dev/null; rm -f "$user.out"; exit 1; }
as_user() {
  env -u LOCALAPPDATA -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME -u XDG_STATE_HOME \
      -u XDG_RUNTIME_DIR -u ORVIK_TEST_HOME HOME="$user" LANG=C.UTF-8 "$@"
}
files() { (cd "$user" && find . -type f -exec md5sum {} + | sort); }

as_user "$orvik" preferences set --locale de > "$user.out" 2>&1 || fail "orvik preferences set --locale de failed"
grep -rqs '"de"' "$user" || fail "the user's preferences do not say German"
before="$(files)"
for prog in "$@"; do
  as_user "$prog" > "$user.out" 2>&1 || fail "$prog failed for a user whose preferences say German"
  grep -q 'PASSED' "$user.out" || fail "$prog ran no test"
done
[ "$(files)" = "$before" ] || fail "a test changed the user's files"
rm -f "$user.out"
echo "the user's own preferences changed no outcome and no file"
