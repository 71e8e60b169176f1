# Drives the real program's window on an X server of its own (Xvfb) with the mouse and
# keyboard, next to a lumro-backend of its own on the configured address.
# Sourced by the shell tests that use the program as a person would; they set lumro,
# backend, work, host and port first and call fail with a message when a step fails.
command -v xdotool >/dev/null || fail "xdotool is missing; run scripts/setup"
# The program gets folders of its own, so PulseAudio's address is handed to it.
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/services.sh"
export_pulse_server
start_own_xvfb || fail "no X server"
export QT_QPA_PLATFORM=xcb

pids=() sound_server=
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  [ -n "$sound_server" ] && kill "$sound_server" 2>/dev/null
  kill "$LUMRO_XVFB_PID" 2>/dev/null
}
trap cleanup EXIT
# A sound server of the test's own, so that tests that speak run side by side: a null sink
# for the program's sound and a pipe source as the default microphone, on which what is
# written into $fifo is heard. PULSE_SERVER names it from here on.
fifo=
use_test_mic() {
  local d=$work/sound
  mkdir -p "$d"
  fifo=$d/mic.fifo
  printf '%s\n' "load-module module-native-protocol-unix auth-anonymous=1 socket=$d/native" \
    "load-module module-null-sink sink_name=speakers" \
    "load-module module-pipe-source source_name=lumro_testmic file=$fifo format=s16le rate=16000 channels=1" \
    "set-default-sink speakers" "set-default-source lumro_testmic" >"$d/default.pa"
  HOME=$d XDG_RUNTIME_DIR=$d XDG_CONFIG_HOME=$d pulseaudio -n -F "$d/default.pa" --daemonize=no --exit-idle-time=-1 \
    --use-pid-file=no --system=false >"$d/server.log" 2>&1 &
  sound_server=$!
  for _ in $(seq 100); do [ -S "$d/native" ] && [ -p "$fifo" ] && break; sleep 0.1; done
  [ -S "$d/native" ] && [ -p "$fifo" ] || fail "the test's sound server did not start: $(cat "$d/server.log")"
  export PULSE_SERVER=unix:$d/native
}

# Port 0: the backend takes a free port of its own, and the program is given its address at
# start, so that the test runs beside anything else on the machine.
if [ "$port" = 0 ]; then
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  export LUMRO_BACKEND_URL=http://$host:$port
fi
answers() { (exec 3<>"/dev/tcp/$host/$port") 2>/dev/null; }

# Starts lumro-backend on the data folder $1; its log goes to $work/backend.log. The backend
# must be ours, on the program's port.
start_backend() {
  answers && fail "something already answers on $host:$port; this test needs its own lumro-backend there"
  "$backend" --address "$host" --port "$port" --data-dir "$1" >>"$work/backend.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do answers && break; sleep 0.1; done
  answers || fail "lumro-backend did not start: $(cat "$work/backend.log")"
}

# Starts lumro-backend on the data folder $1 with the demo catalogue imported first (needs root).
start_demo_backend() {
  LUMRO_BACKEND=$backend "$root/scripts/demo_data" "$1" "http://$host:$port" >"$work/demo.out" 2>&1 \
    || fail "the demo data: $(cat "$work/demo.out")"
  start_backend "$1"
}

# Writes the four speech model files into the model folder $1/sherpa_models, as if they had
# been downloaded: the tiny generated ones (the recognizer hears "roll for initiative, the
# goblins attack" in any speech), padded to the sizes the program expects of the real ones.
# Needs root and python.
models=
make_models() {
  "$python" "$root/tests/integration/speech/make_program_models.py" "$1" v1-whisper-small \
    small-encoder.int8.onnx:170000000 small-decoder.int8.onnx:450000000 small-tokens.txt:800000 \
    silero_vad.onnx:600000 || fail "the speech models"
  models=$1/sherpa_models
}

window= W= H= run= runs=0 program=
# Starts lumro on the program folders $work/$1 (data, config and cache, made when missing)
# and waits for its window with the engine's view; its output goes to run<N>-$1.out. The
# program never downloads speech models: new program folders get those of make_models, or
# without them a file where the model folder would be, so that the preparation fails at once.
start() {
  runs=$((runs + 1))
  run=run$runs-$1
  mkdir -p "$work/$1/data/lumro" "$work/$1/config" "$work/$1/cache"
  if [ ! -e "$work/$1/data/lumro/sherpa_models" ]; then
    if [ -n "$models" ]; then ln -s "$models" "$work/$1/data/lumro/sherpa_models"; else : >"$work/$1/data/lumro/sherpa_models"; fi
  fi
  XDG_DATA_HOME=$work/$1/data XDG_CONFIG_HOME=$work/$1/config XDG_CACHE_HOME=$work/$1/cache \
    "$lumro" >"$work/$run.out" 2>&1 &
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
# panel's page colour in the right quarter, or that colour under a dialog's veil, beside a
# stage that is neither, past the black loading page), else "other".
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
wait_page() { # PAGE BUTTON_Y SECONDS (by the clock: a grab takes longer on a loaded machine)
  local end=$((SECONDS + $3))
  while [ $SECONDS -lt $end ]; do [ "$(page "$2")" = "$1" ] && return 0; sleep 0.1; done
  [ "$(page "$2")" = "$1" ]
}
# After sign_in on a loaded machine a click can be lost: when the page is still the log-in
# page after a while, Enter in the password field presses the button once more. On a loaded
# machine the home page can take a minute and more to follow the black loading page.
reach_home() {
  wait_page home $button_y 10 && return 0
  [ "$(page $button_y)" = login ] && xdotool key --window "$window" Return
  wait_page home $button_y 110
}
click() { xdotool mousemove --window "$window" "$1" "$2" click 1; sleep 0.2; }
type_text() { xdotool type --delay 30 "$1"; sleep 0.2; }

# Where the log-in page's controls lie: a column at most 600 wide, centred, 24 inside it;
# rows from the top as the shipped fonts lay them out.
left() { local cw=$((W - 38)); [ $cw -gt 600 ] && cw=600; echo $(((W - cw) / 2 + 24)); }
email_y=245 button_y=445 click_here_y=393 click_here_dx=155

# Enter in the e-mail field moves to the password field: on a loaded machine a click there
# can be lost, and the password would go into the e-mail field.
sign_in() { # E-MAIL PASSWORD
  click $((W / 2)) $email_y
  type_text "$1"
  xdotool key --window "$window" Return
  sleep 0.2
  type_text "$2"
  click $((W / 2)) $button_y
}

# Waits up to $2 seconds for the command $1 to succeed.
within() {
  local end=$((SECONDS + $2))
  while [ $SECONDS -lt $end ]; do eval "$1" && return 0; sleep 0.3; done
  return 1
}
# tesseract on one thread: its OpenMP threads spin against each other on a busy machine (an
# OCR of one grab took 12 s instead of 0.7 s beside other work).
ocr() { OMP_THREAD_LIMIT=1 tesseract "$@"; }
# The words on screen and their places: "X Y WORD" per word found in the last grab (OCR).
words() {
  convert "$work/shots/.probe.png" -resize 200% -colorspace Gray -negate "$work/.ocr.png" 2>/dev/null
  ocr "$work/.ocr.png" - tsv 2>/dev/null | awk -F'\t' 'NR > 1 && $12 != "" {print int(($7 + $9 / 2) / 2), int(($8 + $10 / 2) / 2), $12}'
}
click_word() { # WORD [MIN_X]: clicks the first such word right of MIN_X
  local at
  shot .probe
  at=$(words | awk -v w="$1" -v min="${2:-0}" '$3 == w && $1 >= min {print $1, $2; exit}')
  [ -n "$at" ] || return 1
  click $at
}
# Log out through the settings panel (its Settings tab, the "Account/Log Out" row).
log_out() {
  within "click_word Settings $((W * 3 / 4))" 10 || { shot "$run-no-settings-tab"; fail "$run: no Settings tab in the settings panel"; }
  sleep 0.5
  within "click_word Account/Log $((W * 3 / 4)) || click_word Out $((W * 3 / 4))" 10 || { shot "$run-no-logout"; fail "$run: no Account/Log Out row"; }
}

# No QML warning and no uncaught error in any run's output.
check_outputs() {
  for f in "$work"/run*.out; do
    ! grep -q "qrc:/lumro" "$f" || fail "QML warnings in $(basename "$f"): $(grep -m3 "qrc:/lumro" "$f")"
    ! grep -q "Uncaught error: " "$f" || fail "an uncaught error in $(basename "$f"): $(grep -m3 "Uncaught error: " "$f")"
  done
}
