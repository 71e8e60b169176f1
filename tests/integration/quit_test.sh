#!/usr/bin/env bash
# The program is closed in every way a player ends it, at moments when its work is in flight,
# through the real window on an X server of its own (Xvfb), beside a
# lumro-backend with the demo catalogue (8 s songs: a download, a 2 s fade-in and a 1 s
# fade-out are under way at most moments) and the tiny generated speech models (loaded by the
# engine as it starts). One account is made in the first run; every later run starts with its
# kept sign-in, waits for the home page and is ended, some time after it, by:
#   close  the window manager's close (WM_DELETE_WINDOW), as a user's click on the cross;
#   TERM, INT, HUP  the signals;
#   logout  the settings panel's "Account/Log Out", then the close on the log-in page;
#   speech  a spoken line into the microphone, then TERM while its transcription runs;
#   host    a room created in the settings panel's Room tab, then the close;
#   guest   a room of another account joined by its code there, then TERM;
#   stall   TERM while the start of a recording gets no answer (a device that another
#           program holds on a PulseAudio server of the run's own).
# Every run exits 0, prints no sanitizer report, QML warning, uncaught error or connect on an
# object already gone ("invalid nullptr parameter"), and leaves its preferences file written,
# no download folder or lock of the audio plugin, no partly written file and no process of
# its own behind.
#
#   quit_test.sh LUMRO LUMRO_BACKEND WORK HOST PORT SOURCE_DIR PYTHON [MOMENTS]
# MOMENTS (default: the list below) is a list of WAY:SECONDS.
set -u
lumro=$1 backend=$2 work=$3 host=$4 port=$5 root=$6 python=$7
moments=${8:-"close:0 TERM:0.5 INT:1.5 HUP:2.5 close:3.5 TERM:5 INT:6.5 HUP:8 close:9 TERM:11 logout:0 speech:0 host:1 guest:1 stall:1"}
fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/run*.out; do echo "--- $f" >&2; tail -40 "$f" >&2; done
  exit 1
}
rm -rf "$work" && mkdir -p "$work/shots"
email=quitter@lumro.test
password=mellon-friend

source "$(dirname "$0")/program_window.sh"
use_test_mic
start_demo_backend "$work/backend"
make_models "$work/models"

# Ends the program by WAY ($1) and checks how it ended and what it left.
end_by() {
  case $1 in
    close) "$python" "$root/tests/integration/close_window.py" "$window" || fail "$run: the close did not go out" ;;
    TERM | INT | HUP) kill -s "$1" "$program" ;;
  esac
  local rc
  wait "$program"
  rc=$?
  [ $rc -eq 0 ] || fail "$run: lumro exited $rc after $1"
  ! grep -q "Sanitizer\|runtime error:" "$work/$run.out" || fail "$run: a sanitizer report: $(grep -m3 "Sanitizer\|runtime error:" "$work/$run.out")"
  ! grep -q "invalid nullptr parameter" "$work/$run.out" \
    || fail "$run: a connect on an object already gone: $(grep -m3 "invalid nullptr parameter" "$work/$run.out")"
  local folders=$work/player left
  [ -s "$folders/config/lumro/preferences.ini" ] || fail "$run: no preferences written"
  left=$(find "$folders/cache/lumro/audio" -mindepth 1 2>/dev/null; find "$folders" -name '*.part' 2>/dev/null)
  [ -z "$left" ] || fail "$run: files left behind: $left"
  left=$(ps -o pid=,comm= -s "$program" 2>/dev/null)
  [ -z "$left" ] || fail "$run: processes left behind: $left"
}
# Starts the program on the kept sign-in and waits for its home page. The program runs in a
# session of its own, so that a process it leaves behind is found by its session.
start_player() {
  start player
  wait_page home $button_y 60 || { shot "$run-no-home"; fail "$run: no home page"; }
}
printf '#!/bin/sh\nexec setsid -w "%s" "$@"\n' "$lumro" >"$work/lumro" && chmod +x "$work/lumro"
lumro=$work/lumro

# The account: signed up in the first run, which the close ends as soon as the home page shows.
start player
wait_page login $button_y 60 || fail "no log-in page"
sign_in "$email" "$password"
reach_home || { shot 0-failed; fail "the new account did not reach the home page"; }
end_by close

# Speech into the microphone: silence, the sentence, then silence that closes the segment.
espeak-ng -w "$work/said.wav" "roll for initiative, the goblins attack" || fail "espeak-ng"
sox "$work/said.wav" -r 16000 -c 1 -b 16 -e signed-integer -t raw "$work/said.raw" 2>/dev/null || fail "sox"
sox -n -r 16000 -c 1 -b 16 -e signed-integer -t raw "$work/quiet.raw" trim 0 1 || fail "sox"

# A PulseAudio server of the run's own whose only source another program records from and
# nobody writes to: a recording's start on it waits without an answer. Its address goes to
# stalled.
stalled=
stalled_server() {
  local d=$work/stall
  mkdir -p "$d"
  printf '%s\n' "load-module module-native-protocol-unix auth-anonymous=1 socket=$d/native" \
    "load-module module-pipe-source source_name=silent file=$d/fifo format=s16le rate=16000 channels=1" \
    >"$d/default.pa"
  HOME=$d XDG_RUNTIME_DIR=$d XDG_CONFIG_HOME=$d pulseaudio -n -F "$d/default.pa" --daemonize=no --exit-idle-time=-1 \
    --use-pid-file=no --system=false >"$d/server.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [ -S "$d/native" ] && break; sleep 0.1; done
  [ -S "$d/native" ] || fail "the stalled sound server did not start: $(cat "$d/server.log")"
  stalled=unix:$d/native
  HOME=$d PULSE_SERVER=$stalled parec -d silent --rate=16000 --channels=1 --format=s16le >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do PULSE_SERVER=$stalled pactl list short source-outputs 2>/dev/null | grep -q . && return; sleep 0.1; done
  fail "nothing records from the stalled sound server"
}
# True while the program's recording start waits on the stalled server.
stalled_start() { PULSE_SERVER=$stalled pactl list short source-outputs 2>/dev/null | awk 'END {exit NR < 2}'; }

# Where the settings panel's controls lie, as the shipped fonts lay them out: the tabs' row
# (Room second from the right, Settings at the right), the Settings tab's first row
# ("Account/Log Out"), the Room tab's two buttons out of a room, the host's own member row
# (under the invite code, its person icon red) and the guest's red "Leave Room" (under the two
# members).
tabs_y=28 account_y=80 create_y=96 join_y=156 host_y=291 leave_y=248
red_in() { # WxH+X+Y: some of that area of a new grab is red
  shot .probe
  [ "$(convert "$work/shots/.probe.png" -crop "$1" -fx 'r>0.7 && g<0.4 && b<0.4 ? 1 : 0' -format '%[fx:mean>0.05]' info: 2>/dev/null)" = 1 ]
}
open_room_tab() {
  click $((W - 96)) $tabs_y
  sleep 0.5
}
# A room another account made through the backend's functions; its code.
room_of_another() {
  local token
  token=$(curl -sf "http://$host:$port/identitytoolkit.googleapis.com/v1/accounts:signUp?key=any" \
    -H 'Content-Type: application/json' -d '{"email": "host.'$RANDOM'@lumro.test", "password": "mellon-friend", "returnSecureToken": true}' \
    | "$python" -c 'import json, sys; print(json.load(sys.stdin)["idToken"])') || return 1
  curl -sf "http://$host:$port/create_room" -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    -d '{"displayName": "Host", "name": "Table", "settings": {}, "streamFriendlyFilter": false, "playbackState": {}}' \
    | "$python" -c 'import json, sys; print(json.load(sys.stdin)["code"])'
}

for moment in $moments; do
  way=${moment%%:*} at=${moment#*:}
  case $way in
    logout)
      start_player
      sleep "$at"
      click $((W - 32)) $tabs_y # Settings
      sleep 0.5
      click $((W * 3 / 4 + 80)) $account_y
      wait_page login $button_y 30 || { shot "$run-no-login"; fail "$run: the log-out did not lead to the log-in page"; }
      end_by close
      # Signed in again for the runs after this one.
      start player
      wait_page login $button_y 60 || fail "$run: no log-in page"
      sign_in "$email" "$password"
      reach_home || fail "$run: signing in again did not reach the home page"
      end_by TERM
      ;;
    speech)
      start_player
      sleep "$at"
      # The line's end closes the segment; the transcription starts then.
      cat "$work/quiet.raw" "$work/quiet.raw" "$work/said.raw" "$work/quiet.raw" >"$fifo"
      end_by TERM
      ;;
    host)
      start_player
      open_room_tab
      click $((W * 7 / 8)) $create_y
      within "red_in 40x30+$((W * 3 / 4 + 10))+$((host_y - 15))" 30 || { shot "$run-no-room"; fail "$run: the room was not created"; }
      sleep "$at"
      end_by close
      ;;
    guest)
      code=$(room_of_another) || fail "$run: no room to join: $code"
      start_player
      open_room_tab
      click $((W * 7 / 8)) $join_y
      sleep 0.5
      type_text "$code"
      xdotool key --window "$window" Return
      within "red_in 100x20+$((W * 3 / 4 + 60))+$((leave_y - 10))" 30 || { shot "$run-not-joined"; fail "$run: the room $code was not joined"; }
      sleep "$at"
      end_by TERM
      ;;
    stall)
      stalled_server
      PULSE_SERVER=$stalled start_player
      within stalled_start 30 || fail "$run: the program did not start recording"
      sleep "$at"
      end_by TERM
      grep -q "a recording device never answered" "$work/$run.out" || fail "$run: the recording's start was answered"
      ;;
    *)
      start_player
      sleep "$at"
      end_by "$way"
      ;;
  esac
done

check_outputs
rm -f "$work/shots/.probe.png"
echo "1 passed, 0 failed"
