#!/usr/bin/env bash
# Log-in, sign-up and password reset against the real lumro-backend, driven through the real
# window on a real X server (Xvfb, display in LUMRO_TEST_DISPLAY) with the mouse and keyboard:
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
#   login_flow_test.sh LUMRO LUMRO_BACKEND WORK HOST PORT
set -u
lumro=$1 backend=$2 work=$3 host=$4 port=$5
fail() { echo "FAIL: $*" >&2; for f in "$work"/run*.out; do echo "--- $f" >&2; cat "$f" >&2; done; exit 1; }
[ -n "${LUMRO_TEST_DISPLAY:-}" ] || fail "no LUMRO_TEST_DISPLAY: start_test_services starts Xvfb"
command -v xdotool >/dev/null || fail "xdotool is missing; run scripts/setup"
export DISPLAY=$LUMRO_TEST_DISPLAY QT_QPA_PLATFORM=xcb
rm -rf "$work" && mkdir -p "$work/shots"

email=ann.e2e@lumro.test
password=mellon-friend
wrong=wrong-horse

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done; }
trap cleanup EXIT

# The program's addresses are built in: the backend must be ours, on the configured port.
if (exec 3<>"/dev/tcp/$host/$port") 2>/dev/null; then
  fail "something already answers on $host:$port; this test needs its own lumro-backend there"
fi
"$backend" --address "$host" --port "$port" --data-dir "$work/backend" >"$work/backend.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do (exec 3<>"/dev/tcp/$host/$port") 2>/dev/null && break; sleep 0.1; done
(exec 3<>"/dev/tcp/$host/$port") 2>/dev/null || fail "lumro-backend did not start: $(cat "$work/backend.log")"

window= W= H= run= runs=0
# Starts lumro on the data folder $1 and waits for its window with the engine's view; its
# output goes to run<N>-$1.out.
start() {
  runs=$((runs + 1))
  run=run$runs-$1
  XDG_DATA_HOME=$work/$1 "$lumro" >"$work/$run.out" 2>&1 &
  program=$!
  pids+=($program)
  window=
  for _ in $(seq 300); do
    window=$(xwininfo -root -children 2>/dev/null | awk '/"lumro": \("lumro"/ {print $1; exit}')
    [ -n "$window" ] && xwininfo -id "$window" -children 2>/dev/null | grep -q '1 child' && break
    window=
    sleep 0.1
  done
  [ -n "$window" ] || fail "$run: no lumro window"
  read -r W H < <(xwininfo -id "$window" | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w, h}')
}
stop() {
  kill -TERM "$program" 2>/dev/null
  wait "$program"
  local rc=$?
  [ $rc -eq 0 ] || fail "$run: lumro exited $rc"
}
shot() { import -window "$window" "$work/shots/$1.png" 2>/dev/null; }
pixel() { # X Y -> rrggbb of the last grab
  convert "$work/shots/.probe.png" -crop "1x1+$1+$2" -depth 8 txt:- 2>/dev/null | tail -1 | grep -o '#[0-9A-Fa-f]\{6\}' | tr -d '#'
}
is_cyan() { local c=$1; [ -n "$c" ] && [ $((16#${c:0:2})) -lt 96 ] && [ $((16#${c:2:2})) -gt 160 ] && [ $((16#${c:4:2})) -gt 180 ]; }
# The page on screen, from its pixels: "login" (the cyan button), "home" (the settings
# panel's page colour in the right quarter, or that colour under the welcome popup's veil
# after a sign-up, beside a stage that is neither, past the black loading page), else "other".
page() {
  shot .probe
  local stage panel button
  stage=$(pixel 20 20)
  panel=$(pixel $((W - 20)) 20)
  button=$(pixel $((W / 2)) "$1")
  if is_cyan "$button"; then echo login
  elif { [ "$panel" = 181818 ] || [ "${panel,,}" = 0b0b0b ] || [ "${panel,,}" = 0c0c0c ]; } && [ "$stage" != "$panel" ] && [ "$stage" != 000000 ]; then echo home
  else echo other; fi
}
wait_page() { # PAGE BUTTON_Y SECONDS
  for _ in $(seq $(($3 * 10))); do [ "$(page "$2")" = "$1" ] && return 0; sleep 0.1; done
  return 1
}
# After sign_in on a loaded machine a click can be lost: when the page is still the log-in
# page after a while, Enter in the password field presses the button once more.
reach_home() {
  wait_page home $button_y 10 && return 0
  [ "$(page $button_y)" = login ] && xdotool key --window "$window" Return
  wait_page home $button_y 30
}
click() { xdotool mousemove --window "$window" "$1" "$2" click 1; sleep 0.2; }
type_text() { xdotool type --delay 30 "$1"; sleep 0.2; }

# Where the log-in page's controls lie: a column at most 600 wide, centred, 24 inside it;
# rows from the top as the shipped fonts lay them out.
left() { local cw=$((W - 38)); [ $cw -gt 600 ] && cw=600; echo $(((W - cw) / 2 + 24)); }
email_y=245 password_y=344 button_y=445 click_here_y=393 click_here_dx=155

sign_in() { # E-MAIL PASSWORD
  click $((W / 2)) $email_y
  type_text "$1"
  click $((W / 2)) $password_y
  type_text "$2"
  click $((W / 2)) $button_y
}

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
sleep 1
[ "$(page $button_y)" = home ] || fail "kept: the home page did not stay"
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
red=
for _ in $(seq 100); do
  shot .probe
  red=$(convert "$work/shots/.probe.png" -crop "$((W - 2 * $(left)))x24+$(left)+$((click_here_y - 12))" -fx 'r>0.8 && g<0.4 && b<0.35 ? 1 : 0' -format '%[fx:mean>0.01]' info: 2>/dev/null)
  [ "$red" = 1 ] && break
  sleep 0.1
done
shot 4-wrong-password
[ "$red" = 1 ] || fail "third: no red error line after a wrong password"
[ "$(page $((button_y + 29)))" = login ] || fail "third: the page left the log-in page after a wrong password"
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
  ! grep -q "qrc:/lumro" "$f" || fail "QML warnings in $(basename "$f"): $(grep -m3 "qrc:/lumro" "$f")"
  ! grep -q "Uncaught error: " "$f" || fail "an uncaught error in $(basename "$f"): $(grep -m3 "Uncaught error: " "$f")"
done
! grep -qF -e "$password" -e "$wrong" "$work/backend.log" || fail "the backend's log shows a password"
rm -f "$work/shots/.probe.png"
echo "1 passed, 0 failed"
