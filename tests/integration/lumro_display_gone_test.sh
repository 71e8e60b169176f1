#!/usr/bin/env bash
# The real program loses its display: an X server of its own (Xvfb) is killed under the
# running window, with and without a sound server, and the program must end within seconds
# (no thread of the renderer left waiting for a worker).
set -u
lumro=$1
work=$2
fail() { echo "FAIL: $*" >&2; cat "$work/err" 2>/dev/null | tail -20 >&2; exit 1; }
rm -rf "$work" && mkdir -p "$work"
export QT_QPA_PLATFORM=xcb XDG_DATA_HOME=$work/data
# No speech models: a file where their folder would be fails the preparation before any download.
mkdir -p "$XDG_DATA_HOME/lumro" && : >"$XDG_DATA_HOME/lumro/sherpa_models"

run_once() { # NAME, then the sound server's address ("" keeps the one of the environment)
  local name=$1 pulse=$2 xpid pid display window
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
  wait $xpid 2>/dev/null
  for _ in $(seq 1 100); do
    kill -0 $pid 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 $pid 2>/dev/null; then
    kill -KILL $pid
    fail "$name: lumro still ran 10 s after its display went"
  fi
  wait $pid 2>/dev/null
  echo "$name: ended (exit $?) after its display went"
}

run_once "with the sound server" ""
run_once "without a sound server" "unix:$work/no-such-server"
echo "2 passed, 0 failed"
