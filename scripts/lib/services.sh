# Services the integration tests need: a PulseAudio server with its null sink (audio out)
# and a display for screenshots. Sourced by scripts/test and scripts/run.

start_pulseaudio() {
  if ! pactl info >/dev/null 2>&1; then
    pulseaudio -D --exit-idle-time=-1 --system=false --disallow-exit >/dev/null 2>&1 || true
    for _ in $(seq 1 50); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
  fi
  pactl info >/dev/null 2>&1 || { echo "services: PulseAudio did not start" >&2; return 1; }
}

start_test_services() {
  start_pulseaudio
}

stop_test_services() {
  pulseaudio --kill >/dev/null 2>&1 || true
}
