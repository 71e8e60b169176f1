#!/usr/bin/env bash
# A long evening on the home page, shortened: the real program under Xvfb, signed in against a
# fresh lumro-backend with the demo catalogue (short tracks, so the songs keep advancing),
# listening on the pipe source with the tiny speech models in place. Every 20 s a spoken line
# goes into the microphone (the recognizer hears "roll for initiative, the goblins attack",
# which turns the mood to Fighting); every minute a click on a mood tile of the settings
# panel picks another mood. Each minute the program's resident memory, open file
# descriptors and threads are sampled. At the end: the samples, the growth after the first
# five minutes, and every warning or uncaught error in the program's output.
# A bench script, not a test: it prints figures and fails only when the program cannot be
# driven or ends early.
#
#   bench/home_soak.sh [MINUTES]    (30 by default)
#
# Needs PulseAudio with the pipe source of scripts/lib/services.sh (start_test_services) and
# the configured backend address free. Uses LUMRO_TEST_DISPLAY when set, else its own Xvfb.
# It feeds the pipe source and makes it the default input while it runs: run nothing else
# that does at the same time. LUMRO_BUILD_DIR picks the build folder (default: build);
# LUMRO_SOAK_DIR keeps the work folder (output, samples, screenshots) instead of a temporary one.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
build=${LUMRO_BUILD_DIR:-$root/build}
minutes=${1:-30}
lumro=$build/lumro backend=$build/lumro-backend
setting() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
host=$(setting LUMRO_BACKEND_HOST) port=$(setting LUMRO_BACKEND_PORT) project=$(setting LUMRO_CLOUD_PROJECT_ID)
python=$(setting LUMRO_DEBIAN_PYTHON)
work=${LUMRO_SOAK_DIR:-$(mktemp -d /tmp/lumro-soak.XXXXXX)}
rm -rf "$work" && mkdir -p "$work/shots"
fail() { echo "soak: $*" >&2; exit 1; }

source "$root/scripts/lib/services.sh"
own_xvfb=
if [ -z "${LUMRO_TEST_DISPLAY:-}" ]; then
  start_xvfb || fail "no display"
  own_xvfb=$LUMRO_XVFB_PID
fi
fifo=${LUMRO_TEST_MIC_FIFO:-/tmp/lumro-testmic.fifo}
[ -p "$fifo" ] || fail "no pipe source at $fifo: start_test_services loads it"
source "$root/tests/integration/program_window.sh"
old_source=$(pactl get-default-source 2>/dev/null)
pactl set-default-source "$LUMRO_TEST_MIC_SOURCE" || fail "cannot make the pipe source the default input"
finish() {
  cleanup
  [ -n "$old_source" ] && pactl set-default-source "$old_source" 2>/dev/null
  [ -n "$own_xvfb" ] && kill "$own_xvfb" 2>/dev/null
  [ -z "${LUMRO_SOAK_DIR:-}" ] && rm -rf "$work"
}
trap finish EXIT

LUMRO_BACKEND=$backend "$root/scripts/demo_data" "$work/backend" "http://$host:$port" >"$work/demo.out" 2>&1 \
  || fail "the demo data: $(cat "$work/demo.out")"
start_backend "$work/backend"

# A kept sign-in, as the cloud plugin leaves it after signing in, and the speech models in
# place as if they had been downloaded.
account=$(curl -sf -H 'Content-Type: application/json' \
  -d '{"email":"soak@lumro.test","password":"long-evening","returnSecureToken":true}' \
  "http://$host:$port/identitytoolkit.googleapis.com/v1/accounts:signUp?key=soak") || fail "no account on lumro-backend"
mkdir -p "$work/soak/data/lumro"
"$python" - "$account" >"$work/soak/data/lumro/cloud-session-$project.json" <<'EOF' || fail "no session file"
import json, sys
a = json.loads(sys.argv[1])
print(json.dumps({"uid": a["localId"], "email": a["email"], "displayName": None, "refreshToken": a["refreshToken"]}))
EOF
make_models "$work/soak/data/lumro" >/dev/null

espeak-ng -w "$work/said.wav" "roll for initiative, the goblins attack" || fail "espeak-ng"
sox "$work/said.wav" -r 16000 -c 1 -b 16 -e signed-integer -t raw "$work/said.raw" 2>/dev/null || fail "sox"
sox -n -r 16000 -c 1 -b 16 -e signed-integer -t raw "$work/quiet.raw" trim 0 2 || fail "sox"
# Silence, the sentence, and silence that closes the segment; returns once the FIFO took it.
speak() { cat "$work/quiet.raw" "$work/said.raw" "$work/quiet.raw" >"$fifo"; }

start soak
# The home page, past its start-up, at the size the window took once shown.
wait_page home 445 180 || { shot no-home; fail "the home page did not come up"; }
read -r W H < <(xwininfo -id "$window" | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w, h}')
sleep 5
shot start
# The mood tiles in the settings panel's first tab, from the top: the tab bar (56), the
# page's margin (16), the title and the heading with their spacing, then tiles 72 high, 12
# apart, in the order Casual, Fighting, Action, Ominous, Whimsical. All but Fighting (which
# the spoken line picks) are clicked in turn, so every click changes the mood; a click has
# landed when its tile shows the accent border (its top edge, 30 to 42 above the middle) after it.
tile_x=$((W * 3 / 4 + (W - W * 3 / 4) / 2))
tile_y() { echo $((56 + 16 + 26 + 12 + 18 + 12 + 36 + $1 * 84)); }
clicked_tiles=(0 2 3 4)

sample() { # MINUTE: a line of the samples table
  local rss threads fds
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$program/status" 2>/dev/null)
  threads=$(awk '/^Threads:/ {print $2}' "/proc/$program/status" 2>/dev/null)
  fds=$(ls "/proc/$program/fd" 2>/dev/null | wc -l)
  [ -n "$rss" ] || fail "the program ended after $1 minutes: $(tail -20 "$work/$run.out")"
  echo "$1 $rss $fds $threads" | tee -a "$work/samples"
}
echo "minute rss-KiB fds threads" | tee "$work/samples"
sample 0
spoken=0 moods=0 landed=0
for minute in $(seq "$minutes"); do
  for third in 1 2 3; do
    started=$SECONDS
    # The click before the line, once the last line's mood change (20 s ago) is done.
    if [ "$third" = 2 ]; then
      y=$(tile_y "${clicked_tiles[$((moods % ${#clicked_tiles[@]}))]}")
      click "$tile_x" "$y"
      moods=$((moods + 1))
      sleep 0.5
      shot .probe
      for dy in $(seq 30 42); do
        is_cyan "$(pixel "$tile_x" $((y - dy)))" && { landed=$((landed + 1)); break; }
      done
    fi
    speak
    spoken=$((spoken + 1))
    left=$((20 - (SECONDS - started)))
    [ $left -gt 0 ] && sleep $left
  done
  sample "$minute"
  [ $((minute % 10)) = 0 ] && shot "minute-$minute"
done
shot end
stop

echo "spoken lines: $spoken, mood clicks: $moods, of them landed (the tile selected after it): $landed"
echo "mood changes the classifier made from the spoken lines: $(grep -c "^Mood changed to" "$work/$run.out")"
awk -v from=5 'NR > 1 && $1 >= from {
    if (!n++) {r0 = $2; f0 = $3; t0 = $4; rmin = rmax = $2}
    if ($2 < rmin) rmin = $2; if ($2 > rmax) rmax = $2
    if ($3 > fmax) fmax = $3; if ($4 > tmax) tmax = $4; r1 = $2; f1 = $3; t1 = $4; m = $1}
  END {
    if (!n) {print "fewer than 5 minutes: no growth figures"; exit}
    printf "from minute %d to %d: resident memory %.1f -> %.1f MiB (range %.1f to %.1f), fds %d -> %d (max %d), threads %d -> %d (max %d)\n",
      from, m, r0 / 1024, r1 / 1024, rmin / 1024, rmax / 1024, f0, f1, fmax, t0, t1, tmax}' "$work/samples"
warnings=$(grep -E "qrc:/lumro|Uncaught error: | WARNING | SEVERE |^Error|[Ww]arning:" "$work/$run.out" | sort | uniq -c | sort -rn)
if [ -n "$warnings" ]; then
  echo "warnings and errors in the output (count, line):"
  echo "$warnings"
else
  echo "no warning or uncaught error in the output"
fi
echo "work folder: $work"
