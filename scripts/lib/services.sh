# Services the integration tests need: a PulseAudio server with its null sink (audio out)
# and a display for screenshots. Sourced by scripts/test and scripts/bench.
# stop_test_services stops only what these functions started: a PulseAudio server that was
# already running (the user's own) keeps running, less the pipe source loaded into it.

LUMRO_STARTED_PULSEAUDIO=
start_pulseaudio() {
  if ! pactl info >/dev/null 2>&1; then
    pulseaudio -D --exit-idle-time=-1 --system=false --disallow-exit >/dev/null 2>&1 || true
    for _ in $(seq 1 50); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
    pactl info >/dev/null 2>&1 && LUMRO_STARTED_PULSEAUDIO=1
  fi
  pactl info >/dev/null 2>&1 || { echo "services: PulseAudio did not start" >&2; return 1; }
}

# A capture device fed from a FIFO: tests write 16 kHz mono s16le samples into
# $LUMRO_TEST_MIC_FIFO and record them from the source "lumro_testmic". (A caller may name
# another FIFO: the services' own test does, so it never removes the real one.)
LUMRO_TEST_MIC_SOURCE=lumro_testmic
LUMRO_TEST_MIC_FIFO=${LUMRO_TEST_MIC_FIFO:-/tmp/lumro-testmic.fifo}
LUMRO_PIPE_SOURCE_MODULE=
start_pipe_source() {
  if ! pactl list short sources 2>/dev/null | grep -q "$LUMRO_TEST_MIC_SOURCE"; then
    rm -f "$LUMRO_TEST_MIC_FIFO"
    LUMRO_PIPE_SOURCE_MODULE=$(pactl load-module module-pipe-source source_name="$LUMRO_TEST_MIC_SOURCE" \
      file="$LUMRO_TEST_MIC_FIFO" format=s16le rate=16000 channels=1) \
      || { echo "services: the pipe source did not load" >&2; return 1; }
  fi
}

# A virtual display for tests that need a real X server; its number goes to the tests
# in LUMRO_TEST_DISPLAY.
LUMRO_XVFB_PID=
start_xvfb() {
  local n
  for n in $(seq 90 120); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
    Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
    LUMRO_XVFB_PID=$!
    for _ in $(seq 1 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
    if [ -e "/tmp/.X11-unix/X$n" ]; then
      export LUMRO_TEST_DISPLAY=":$n"
      return 0
    fi
    kill "$LUMRO_XVFB_PID" 2>/dev/null || true
    LUMRO_XVFB_PID=
  done
  echo "services: Xvfb did not start" >&2
  return 1
}

# Starts an X server of the caller's own on a display number that Xvfb picks itself, so that
# tests with windows run side by side, each finding its windows on its own screen. Exports
# DISPLAY and LUMRO_TEST_DISPLAY; LUMRO_XVFB_PID is for the caller to end.
start_own_xvfb() {
  local ready n
  ready=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$ready" >/dev/null 2>&1 &
  LUMRO_XVFB_PID=$!
  for _ in $(seq 1 100); do
    [ -s "$ready" ] && break
    kill -0 "$LUMRO_XVFB_PID" 2>/dev/null || break
    sleep 0.1
  done
  n=$(tr -dc 0-9 <"$ready")
  rm -f "$ready"
  if [ -z "$n" ]; then
    kill "$LUMRO_XVFB_PID" 2>/dev/null || true
    echo "services: Xvfb did not start" >&2
    return 1
  fi
  export LUMRO_TEST_DISPLAY=":$n" DISPLAY=":$n"
}

# Exports the running PulseAudio server's address as PULSE_SERVER, so that a program given
# folders of its own still finds it (without XDG_RUNTIME_DIR a client looks for the server
# under XDG_CONFIG_HOME). When no server answers it says that there will be no sound and
# succeeds all the same.
export_pulse_server() {
  local server
  if ! server=$(pactl info 2>/dev/null | sed -n 's/^Server String: //p') || [ -z "$server" ]; then
    echo "No PulseAudio server answers: lumro runs without sound." >&2
    return 0
  fi
  [ -n "${PULSE_SERVER:-}" ] && return 0
  case "$server" in /*) server=unix:$server ;; esac
  export PULSE_SERVER=$server
}

start_test_services() {
  start_pulseaudio
  start_pipe_source
  start_xvfb
}

stop_test_services() {
  [ -n "$LUMRO_XVFB_PID" ] && kill "$LUMRO_XVFB_PID" 2>/dev/null || true
  LUMRO_XVFB_PID=
  if [ -n "$LUMRO_STARTED_PULSEAUDIO" ]; then
    pulseaudio --kill >/dev/null 2>&1 || true
  elif [ -n "$LUMRO_PIPE_SOURCE_MODULE" ]; then
    pactl unload-module "$LUMRO_PIPE_SOURCE_MODULE" >/dev/null 2>&1 || true
  fi
  LUMRO_STARTED_PULSEAUDIO=
  LUMRO_PIPE_SOURCE_MODULE=
}
