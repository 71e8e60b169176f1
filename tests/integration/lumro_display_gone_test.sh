#!/usr/bin/env bash
# The real program loses its display: an X server of its own (Xvfb) is killed under the
# running window, with and without a sound server, and together with a sound server of its
# own. Each time the program must end within seconds (no thread of the renderer left waiting
# for a worker) with exit code 1, not by a signal.
#   lumro_display_gone_test.sh LUMRO WORK [RUNS]   RUNS (default 1): rounds of the three cases
set -u
lumro=$1
work=$2
runs=${3:-1}
pulse_pid=
fail() {
  echo "FAIL: $*" >&2
  cat "$work/err" 2>/dev/null | tail -20 >&2
  [ -n "$pulse_pid" ] && kill -KILL "$pulse_pid" 2>/dev/null
  exit 1
}
rm -rf "$work" && mkdir -p "$work"
export QT_QPA_PLATFORM=xcb XDG_DATA_HOME=$work/data
# No speech models: a file where their folder would be fails the preparation before any download.
mkdir -p "$XDG_DATA_HOME/lumro" && : >"$XDG_DATA_HOME/lumro/sherpa_models"

# A PulseAudio server of the test's own, to be killed with the display: its address goes to
# pulse_address, its process to pulse_pid.
pulse_address=
own_sound_server() {
  local d=$work/pulse
  rm -rf "$d" && mkdir -p -m 700 "$d"
  HOME=$d XDG_RUNTIME_DIR=$d XDG_CONFIG_HOME=$d pulseaudio -n --daemonize=no --exit-idle-time=-1 \
    --use-pid-file=no --system=false -L "module-native-protocol-unix auth-anonymous=1 socket=$d/native" \
    -L "module-null-sink sink_name=out" >"$d/server.log" 2>&1 &
  pulse_pid=$!
  pulse_address=unix:$d/native
  for _ in $(seq 1 100); do
    PULSE_SERVER=$pulse_address pactl info >/dev/null 2>&1 && return
    sleep 0.1
  done
  fail "the test's sound server did not start: $(cat "$d/server.log")"
}

run_once() { # NAME, the sound server's address ("" keeps the one of the environment), and
  # "with-sound" when the test's own sound server is killed together with the display
  local name=$1 pulse=$2 together=${3:-} xpid pid display window rc
  exec 3>"$work/displayfd"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
  xpid=$!
  exec 3>&-
  for _ in $(seq 1 100); do
    display=$(head -1 "$work/displayfd" 2>/dev/null)
    [ -n "$display" ] && break
    sleep 0.1
  done
  [ -n "$display" ] || { kill $xpid; fail "$name: Xvfb did not start"; }
  if [ -n "$pulse" ]; then
    DISPLAY=:$display PULSE_SERVER=$pulse "$lumro" >"$work/out" 2>"$work/err" &
  else
    DISPLAY=:$display "$lumro" >"$work/out" 2>"$work/err" &
  fi
  pid=$!
  window=
  for _ in $(seq 1 300); do
    window=$(DISPLAY=:$display xwininfo -root -children 2>/dev/null | awk '/"lumro": \("lumro"/ {print $1; exit}')
    [ -n "$window" ] && break
    sleep 0.1
  done
  [ -n "$window" ] || { kill $pid $xpid; fail "$name: no lumro window appeared"; }
  sleep 2 # the page is up and drawing
  kill -KILL $xpid
  if [ "$together" = with-sound ]; then
    kill -KILL "$pulse_pid"
    wait "$pulse_pid" 2>/dev/null
    pulse_pid=
  fi
  wait $xpid 2>/dev/null
  # The killed server leaves its lock and socket: gone, no later server takes over a number
  # another one is claiming at the same time.
  if [ "$(tr -d ' ' <"/tmp/.X$display-lock" 2>/dev/null)" = "$xpid" ]; then
    rm -f "/tmp/.X$display-lock" "/tmp/.X11-unix/X$display"
  fi
  for _ in $(seq 1 100); do
    kill -0 $pid 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 $pid 2>/dev/null; then
    kill -KILL $pid
    fail "$name: lumro still ran 10 s after its display went"
  fi
  wait $pid 2>/dev/null
  rc=$?
  [ $rc -lt 128 ] || fail "$name: lumro was ended by signal $((rc - 128)) after its display went"
  [ $rc -eq 1 ] || fail "$name: lumro exited $rc after its display went (1 expected)"
  echo "$name: ended (exit $rc) after its display went"
}

for round in $(seq 1 "$runs"); do
  run_once "with the sound server ($round)" ""
  run_once "without a sound server ($round)" "unix:$work/no-such-server"
  own_sound_server
  run_once "with the sound server gone too ($round)" "$pulse_address" with-sound
done
echo "$((3 * runs)) passed, 0 failed"
