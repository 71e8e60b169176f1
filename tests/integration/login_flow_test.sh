#!/usr/bin/env bash
# Log-in, sign-up and password reset against the real lumro-backend, driven through the real
# window on an X server of its own (Xvfb) with the mouse and keyboard:
#   1. a fresh program (no kept sign-in) shows the log-in page; a new e-mail creates the
#      account and the page hands over to the home page;
#   2. the same program data again: the kept sign-in skips the log-in page;
#   3. fresh program data, the existing e-mail with the right password: signed in, home page,
#      no account created (no sign-up line);
#   4. fresh program data, a wrong password: the service's message in red, still on the log-in
#      page; then "Click here" and "Reset password" leave a reset link in the backend's log.
# No e-mail or password appears in the program's output, and no password in the backend's.
# Screenshots of each step are kept in <work>/shots.
#
# No run has speech models (start() puts a file where their folder would be).
#
#   login_flow_test.sh LUMRO LUMRO_BACKEND WORK HOST PORT
set -u
lumro=$1 backend=$2 work=$3 host=$4 port=$5
fail() { echo "FAIL: $*" >&2; for f in "$work"/run*.out; do echo "--- $f" >&2; cat "$f" >&2; done; exit 1; }
rm -rf "$work" && mkdir -p "$work/shots"

email=ann.e2e@lumro.test
password=mellon-friend
wrong=wrong-horse

source "$(dirname "$0")/program_window.sh"
start_backend "$work/backend"

# 1. A new account.
start fresh
wait_page login $button_y 60 || fail "fresh: no log-in page"
shot 1-login
sign_in "$email" "$password"
shot 1-submitted
reach_home || { shot 1-failed; fail "fresh: the new account did not reach the home page"; }
shot 1-home
grep -qx "We did a signup custom!!" "$work/$run.out" || fail "fresh: no account was created"
stop

# 2. Kept sign-in: the same data folder goes straight to the home page.
start fresh
seen_login=
for _ in $(seq 80); do
  p=$(page $button_y)
  [ "$p" = login ] && seen_login=1
  [ "$p" = home ] && break
  sleep 0.1
done
shot 2-kept
[ -z "$seen_login" ] || fail "kept: the log-in page was shown"
! grep -q "The build is happening!" "$work/$run.out" || fail "kept: the log-in page was built"
[ "$(page $button_y)" = home ] || fail "kept: no home page"
# It stays: over the next seconds no grab shows the log-in page, and the last shows home (one
# grab alone can fall on the transcript strip fading in over a stage of the page's colour).
for _ in $(seq 10); do
  [ "$(page $button_y)" != login ] || { shot 2-left; fail "kept: the home page did not stay"; }
  sleep 0.2
done
wait_page home $button_y 10 || { shot 2-left; fail "kept: the home page did not stay"; }
stop

# 3. The existing account, the right password.
start second
wait_page login $button_y 60 || fail "second: no log-in page"
sign_in "$email" "$password"
reach_home || { shot 3-failed; fail "second: signing in did not reach the home page"; }
shot 3-home
! grep -q "We did a signup custom!!" "$work/$run.out" || fail "second: an account was created instead of signing in"
stop

# 4. A wrong password, then the reset mail.
start third
wait_page login $button_y 60 || fail "third: no log-in page"
sign_in "$email" "$wrong"
red_line() {
  shot .probe
  red=$(convert "$work/shots/.probe.png" -crop "$((W - 2 * $(left)))x24+$(left)+$((click_here_y - 12))" -fx 'r>0.8 && g<0.4 && b<0.35 ? 1 : 0' -format '%[fx:mean>0.01]' info: 2>/dev/null)
  [ "$red" = 1 ]
}
# By the clock; on a loaded machine the button's click can be lost (as in reach_home): Enter
# in the password field presses it once more.
red=
end=$((SECONDS + 10))
until red_line || [ $SECONDS -ge $end ]; do sleep 0.1; done
if [ "$red" != 1 ] && [ "$(page $button_y)" = login ]; then
  xdotool key --window "$window" Return
  end=$((SECONDS + 40))
  until red_line || [ $SECONDS -ge $end ]; do sleep 0.1; done
fi
shot 4-wrong-password
[ "$red" = 1 ] || fail "third: no red error line after a wrong password"
# (A moment's grab can catch the button between states: it must stay the log-in page.)
wait_page login $((button_y + 29)) 10 || fail "third: the page left the log-in page after a wrong password"
# The red line pushed the rest down by one line (29).
click $(($(left) + click_here_dx)) $((click_here_y + 29))
sleep 0.5
shot 4-reset-dialog
# "Reset password": right end of the dialog's action row (480 wide, centred).
click $((W / 2 + 240 - 24 - 53)) $((H / 2 + 68))
link=
for _ in $(seq 100); do
  link=$(grep -o "Password reset link for [^:]*: .*oobCode=[A-Za-z0-9_-]*" "$work/backend.log" | head -1)
  [ -n "$link" ] && break
  sleep 0.1
done
shot 4-after-reset
[ -n "$link" ] || fail "third: no reset link in the backend's log"
echo "$link" | grep -qF "for $email:" || fail "third: the reset link went to another address"
stop

# Nothing typed appears in the program's output; no password in the backend's.
for f in "$work"/run*.out; do
  ! grep -qF -e "$email" -e "$password" -e "$wrong" "$f" || fail "$(basename "$f") shows a typed e-mail or password"
done
check_outputs
! grep -qF -e "$password" -e "$wrong" "$work/backend.log" || fail "the backend's log shows a password"
rm -f "$work/shots/.probe.png"
echo "1 passed, 0 failed"
