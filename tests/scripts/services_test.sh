#!/usr/bin/env bash
# scripts/lib/services.sh against stand-ins for pactl and pulseaudio that log their calls:
# the services stop only what they started, and a user's running PulseAudio is left alone.
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; echo "--- calls"; cat "$work/calls" >&2; exit 1; }

mkdir -p "$work/bin"
# pactl: "info" succeeds while the daemon runs (a file marks it); the pipe source is listed
# when the file "source" exists; load-module answers the module index 42.
cat >"$work/bin/pactl" <<'STANDIN'
#!/bin/sh
echo "pactl $*" >>"$LUMRO_STANDIN_DIR/calls"
case "$1" in
  info) [ -e "$LUMRO_STANDIN_DIR/running" ] ;;
  list) [ -e "$LUMRO_STANDIN_DIR/source" ] && printf '3\tlumro_testmic\tmodule-pipe-source.c\n'; exit 0 ;;
  load-module) touch "$LUMRO_STANDIN_DIR/source"; echo 42 ;;
  unload-module) rm -f "$LUMRO_STANDIN_DIR/source" ;;
esac
STANDIN
cat >"$work/bin/pulseaudio" <<'STANDIN'
#!/bin/sh
echo "pulseaudio $*" >>"$LUMRO_STANDIN_DIR/calls"
case "$1" in
  -D) touch "$LUMRO_STANDIN_DIR/running" ;;
  --kill) rm -f "$LUMRO_STANDIN_DIR/running" "$LUMRO_STANDIN_DIR/source" ;;
esac
STANDIN
chmod +x "$work/bin/pactl" "$work/bin/pulseaudio"
export LUMRO_STANDIN_DIR=$work PATH="$work/bin:$PATH"

# One case: whether a daemon runs and has the pipe source before, then the calls that stop
# must (and must not) make, and whether the daemon runs afterwards.
run_case() {
  local label=$1 running=$2 source=$3 expected=$4 unexpected=$5 runs_after=$6
  rm -f "$work/calls" "$work/running" "$work/source"
  [ "$running" = yes ] && touch "$work/running"
  [ "$source" = yes ] && touch "$work/source"
  (
    source "$root/scripts/lib/services.sh"
    start_pulseaudio && start_pipe_source || exit 1
    : >"$work/calls" # only the calls of stop count below
    stop_test_services
  ) || fail "$label: the services did not start"
  if [ -n "$expected" ]; then grep -qx "$expected" "$work/calls" || fail "$label: no call '$expected'"; fi
  if [ -n "$unexpected" ]; then ! grep -q "$unexpected" "$work/calls" || fail "$label: a call '$unexpected'"; fi
  [ -e "$work/running" ] && state=yes || state=no
  [ "$state" = "$runs_after" ] || fail "$label: PulseAudio running afterwards: $state, expected $runs_after"
}

run_case "started here" no no "pulseaudio --kill" "unload-module" no
run_case "the user's daemon" yes no "pactl unload-module 42" "pulseaudio --kill" yes
run_case "the user's daemon with the source" yes yes "" "unload-module\|--kill" yes
echo "3 passed, 0 failed"
