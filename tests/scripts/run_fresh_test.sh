#!/usr/bin/env bash
# scripts/run --fresh in a copy of the tree whose set-up, build, backend and program are
# stand-ins: with no PulseAudio server (none found, or the one named not answering) lumro
# still starts, after one line saying there will be no sound, and the fresh folder is gone
# afterwards; with a server, lumro is given its address and nothing is said. Ended by INT,
# TERM or HUP sent to its process group while lumro runs (Ctrl+C, a closed terminal,
# timeout), it stops the backend and removes the fresh folder once lumro has closed.
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; echo "--- output" >&2; cat "$work/out" >&2; exit 1; }

tree=$work/tree
mkdir -p "$tree/scripts/lib" "$tree/build" "$work/bin" "$work/home"
cp "$root/scripts/run" "$tree/scripts/run"
cp "$root/CMakeLists.txt" "$tree/CMakeLists.txt"
cp "$root/scripts/lib/services.sh" "$root/scripts/lib/room.sh" "$tree/scripts/lib/"
printf '#!/bin/sh\nexit 0\n' >"$tree/scripts/setup"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/cmake"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf 'LUMRO_BACKEND_HOST:STRING=127.0.0.1\nLUMRO_BACKEND_PORT:STRING=%s\n' "$port" >"$tree/build/CMakeCache.txt"
# The backend: a listener on the address it is given, its process id in backend.pid.
cat >"$tree/build/lumro-backend" <<'STANDIN'
#!/bin/sh
echo $$ >"$LUMRO_STANDIN_DIR/backend.pid"
exec python3 -c '
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2])))
s.listen(8)
while True:
    s.accept()[0].close()
' "$2" "$4"
STANDIN
# The program: notes the sound server and the data folder it was given. With
# LUMRO_STANDIN_STAY it then runs until INT, TERM or HUP, and closes as lumro does: a moment
# later, writing its settings on the way out.
cat >"$tree/build/lumro" <<'STANDIN'
#!/bin/sh
printf '%s\n%s\n' "${PULSE_SERVER:-none}" "$XDG_DATA_HOME" >"$LUMRO_STANDIN_DIR/started"
[ -n "${LUMRO_STANDIN_STAY:-}" ] || exit 0
exec python3 -c '
import os, signal, sys, time
def close(*_):
    time.sleep(0.5)
    os.makedirs(os.path.join(os.environ["XDG_CONFIG_HOME"], "lumro"), exist_ok=True)
    open(os.path.join(os.environ["XDG_CONFIG_HOME"], "lumro", "settings"), "w").close()
    open(os.path.join(os.environ["LUMRO_STANDIN_DIR"], "closed"), "w").close()
    sys.exit(0)
for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
    signal.signal(s, close)
open(os.path.join(os.environ["LUMRO_STANDIN_DIR"], "listening"), "w").close()
time.sleep(300)
'
STANDIN
chmod +x "$tree/scripts/run" "$tree/scripts/setup" "$work/bin/cmake" "$tree/build/lumro-backend" "$tree/build/lumro"

# pactl: "info" as from a running server when the file "server" names its socket, else the
# failure of a client that finds none.
mkdir -p "$work/pactl"
cat >"$work/pactl/pactl" <<'STANDIN'
#!/bin/sh
if [ -s "$LUMRO_STANDIN_DIR/server" ]; then
  echo "Server String: $(cat "$LUMRO_STANDIN_DIR/server")"
  exit 0
fi
echo "Connection failure: Connection refused" >&2
exit 1
STANDIN
chmod +x "$work/pactl/pactl"
mkdir -p "$work/system"
ln -s "$(command -v pactl)" "$work/system/pactl"

# One case: the pactl to use (the stand-in or the system's), PULSE_SERVER before the run
# (empty: unset), the server the stand-in reports, PULSE_SERVER lumro must get, and whether
# the run says there will be no sound.
run_case() {
  local label=$1 pactl_dir=$2 pulse=$3 server=$4 expected=$5 silent=$6
  rm -rf "$work/tmp" "$work/started" && mkdir -p "$work/tmp"
  printf '%s' "$server" >"$work/server"
  (
    unset PULSE_SERVER
    [ -n "$pulse" ] && export PULSE_SERVER=$pulse
    export LUMRO_STANDIN_DIR=$work TMPDIR=$work/tmp HOME=$work/home XDG_DATA_HOME=$work/home/data
    PATH="$pactl_dir:$work/bin:$PATH" timeout 100 "$tree/scripts/run" --fresh
  ) >"$work/out" 2>&1
  local rc=$?
  [ $rc -eq 0 ] || fail "$label: scripts/run exited $rc"
  [ -e "$work/started" ] || fail "$label: lumro did not start"
  [ "$(sed -n 1p "$work/started")" = "$expected" ] || fail "$label: lumro got PULSE_SERVER $(sed -n 1p "$work/started")"
  case "$(sed -n 2p "$work/started")" in "$work/tmp/lumro-fresh."*) ;; *) fail "$label: lumro's data not in the fresh folder" ;; esac
  [ -z "$(ls -A "$work/tmp")" ] || fail "$label: left behind: $(ls "$work/tmp")"
  # The user's data folder does not exist yet (no speech models were ever downloaded).
  ! grep -q "stopped at line" "$work/out" || fail "$label: a failure was reported: $(grep "stopped at line" "$work/out")"
  local said
  said=$(grep -c "lumro runs without sound" "$work/out")
  [ "$silent" = yes ] && [ "$said" -ne 1 ] && fail "$label: 'without sound' said $said times, not once"
  [ "$silent" = no ] && [ "$said" -ne 0 ] && fail "$label: 'without sound' said with a server"
  return 0
}

# One case: scripts/run --fresh in a process group of its own, lumro running, then the signal
# sent to the whole group, as a terminal or timeout sends it.
signal_case() {
  local sig=$1 pid backend
  rm -rf "$work/tmp" "$work/listening" "$work/closed" "$work/backend.pid" && mkdir -p "$work/tmp"
  printf '/run/pulse-test/native' >"$work/server"
  set -m # a process group of its own, INT not ignored, as for a command typed at a terminal
  (
    export LUMRO_STANDIN_DIR=$work LUMRO_STANDIN_STAY=1 TMPDIR=$work/tmp HOME=$work/home XDG_DATA_HOME=$work/home/data
    PATH="$work/pactl:$work/bin:$PATH" exec "$tree/scripts/run" --fresh
  ) >"$work/out" 2>&1 &
  pid=$!
  set +m
  for _ in $(seq 600); do [ -e "$work/listening" ] && break; sleep 0.1; done
  [ -e "$work/listening" ] || { kill -KILL -- "-$pid"; fail "SIG$sig: lumro did not start"; }
  backend=$(cat "$work/backend.pid")
  kill -s "$sig" -- "-$pid"
  for _ in $(seq 600); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$pid" 2>/dev/null && { kill -KILL -- "-$pid"; fail "SIG$sig: scripts/run still runs"; }
  wait "$pid" 2>/dev/null
  [ -e "$work/closed" ] || fail "SIG$sig: lumro did not close"
  if kill -0 "$backend" 2>/dev/null; then
    kill "$backend"
    fail "SIG$sig: the backend still runs"
  fi
  [ -z "$(ls -A "$work/tmp")" ] || fail "SIG$sig: left behind: $(ls "$work/tmp")"
  return 0
}

run_case "no server found" "$work/pactl" "" "" none yes
run_case "the named server does not answer" "$work/system" "unix:$work/no-such-socket" "" "unix:$work/no-such-socket" yes
run_case "a running server" "$work/pactl" "" "/run/pulse-test/native" "unix:/run/pulse-test/native" no
for sig in INT TERM HUP; do signal_case "$sig"; done
echo "6 passed, 0 failed"
