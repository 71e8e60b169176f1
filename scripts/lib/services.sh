# Services the integration tests need: a PulseAudio server with its null sink (audio out)
# and a display for screenshots. Sourced by scripts/test and scripts/run.

start_pulseaudio() {
  if ! pactl info >/dev/null 2>&1; then
    pulseaudio -D --exit-idle-time=-1 --system=false --disallow-exit >/dev/null 2>&1 || true
    for _ in $(seq 1 50); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
  fi
  pactl info >/dev/null 2>&1 || { echo "services: PulseAudio did not start" >&2; return 1; }
}

# A capture device fed from a FIFO: tests write 16 kHz mono s16le samples into
# $LUMRO_TEST_MIC_FIFO and record them from the source "lumro_testmic".
LUMRO_TEST_MIC_SOURCE=lumro_testmic
LUMRO_TEST_MIC_FIFO=/tmp/lumro-testmic.fifo
start_pipe_source() {
  if ! pactl list short sources 2>/dev/null | grep -q "$LUMRO_TEST_MIC_SOURCE"; then
    rm -f "$LUMRO_TEST_MIC_FIFO"
    pactl load-module module-pipe-source source_name="$LUMRO_TEST_MIC_SOURCE" file="$LUMRO_TEST_MIC_FIFO" \
      format=s16le rate=16000 channels=1 >/dev/null \
      || { echo "services: the pipe source did not load" >&2; return 1; }
  fi
}

start_test_services() {
  start_pulseaudio
  start_pipe_source
}

stop_test_services() {
  pulseaudio --kill >/dev/null 2>&1 || true
}
