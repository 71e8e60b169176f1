#!/usr/bin/env bash
# The real program under the offscreen platform: the app's entry point gets the arguments
# and runs its start-up to the last steps (the speech models' preparation, which fails here
# at once on a file where the model folder would be, so nothing is downloaded, is printed
# and start-up goes on) without a QML warning or an uncaught error; a close (SIGTERM closes the window as the user would) exits 0, and without
# data/app.so the program exits 1 with a message on the error output. A backend setting that
# cannot work (LUMRO_BACKEND_URL, LUMRO_BACKEND_CERTIFICATE) stops the start the same way,
# naming the setting.
set -u
lumro=$1
work=$2
export QT_QPA_PLATFORM=offscreen
fail() { echo "FAIL: $*" >&2; echo "--- stdout"; cat "$work/out" 2>/dev/null; echo "--- stderr"; cat "$work/err" 2>/dev/null; exit 1; }

rm -rf "$work" && mkdir -p "$work"
export XDG_DATA_HOME=$work/data
mkdir -p "$XDG_DATA_HOME/lumro" && : >"$XDG_DATA_HOME/lumro/sherpa_models"
"$lumro" a "b c" >"$work/out" 2>"$work/err" &
pid=$!
# Readiness, not speed: wait (up to a minute) for the start-up's last printed step.
for _ in $(seq 1 600); do
  grep -q "^Sherpa preload: " "$work/out" && break
  kill -0 $pid 2>/dev/null || break
  sleep 0.1
done
sleep 0.5 # the pages settle
kill -TERM $pid 2>/dev/null
wait $pid
rc=$?
[ $rc -eq 0 ] || fail "lumro exited $rc after the window closed"
grep -qx "lumro app: started with 2 argument(s)" "$work/out" || fail "the entry point did not report two arguments"
grep -qx "  a" "$work/out" && grep -qx "  b c" "$work/out" || fail "the arguments did not arrive as given"
grep -qx "Sherpa preload: Exception: Cannot create the folder $XDG_DATA_HOME/lumro/sherpa_models/v1-whisper-small" \
  "$work/out" || fail "start-up did not reach the model preparation"
! grep -q "Uncaught error: \|Failed to initialize Remote Config: " "$work/out" || fail "start-up failed on the way"
! grep -q "qrc:/lumro" "$work/out" "$work/err" || fail "QML warnings"

mkdir -p "$work/bare"
cp "$lumro" "$work/bare/lumro"
"$work/bare/lumro" >"$work/out" 2>"$work/err"
rc=$?
[ $rc -eq 1 ] || fail "lumro without data/app.so exited $rc, not 1"
grep -q "cannot load the app library .*data/app.so" "$work/err" || fail "no message about the missing app library"

printf 'not a certificate\n' >"$work/text.pem"
for setting in "LUMRO_BACKEND_URL=192.168.1.20:8787" "LUMRO_BACKEND_URL=https://192.168.1.20:8787/api" \
  "LUMRO_BACKEND_CERTIFICATE=$work/missing.pem" "LUMRO_BACKEND_CERTIFICATE=$work/text.pem"; do
  env "$setting" timeout 60 "$lumro" >"$work/out" 2>"$work/err"
  rc=$?
  [ $rc -eq 1 ] || fail "lumro with $setting exited $rc, not 1"
  grep -q "^lumro app: ${setting%%=*}: " "$work/err" || fail "no message naming ${setting%%=*} for $setting"
done
echo "1 passed, 0 failed"
