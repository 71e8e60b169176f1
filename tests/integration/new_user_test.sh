#!/usr/bin/env bash
# The program used as a new user would: the real window on an X server of its own (Xvfb), a
# fresh lumro-backend with the demo catalogue, and a PulseAudio server of its own: sound into
# its null sink, the microphone on its pipe source. The speech models are the tiny generated
# ones, in place as if they had been downloaded; the recognizer hears "roll for initiative,
# the goblins attack" in any speech.
#   1. a new account through the log-in page; the welcome popup, closed;
#   2. the home page plays the demo catalogue: a song title, a background picture, the
#      music and ambience streams running;
#   3. a skip changes the song;
#   4. spoken audio into the microphone appears in the transcript strip, the mood turns to
#      Fighting and a Fighting song plays;
#   5. "Account/Log Out" in the settings panel leads to the log-in page; signing in again
#      brings the home page back, listening, and the next spoken line is heard again.
# What is on screen is read back with OCR (tesseract). Screenshots of each step are kept in
# <work>/shots.
#
#   new_user_test.sh LUMRO LUMRO_BACKEND WORK HOST PORT SOURCE_DIR PYTHON
set -u
lumro=$1 backend=$2 work=$3 host=$4 port=$5 root=$6 python=$7
fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/run*.out; do echo "--- $f" >&2; cat "$f" >&2; done
  exit 1
}
rm -rf "$work" && mkdir -p "$work/shots"
command -v tesseract >/dev/null || fail "tesseract is missing; run scripts/setup"
email=new.player@lumro.test
password=mellon-friend

source "$(dirname "$0")/program_window.sh"

use_test_mic
start_demo_backend "$work/backend"
make_models "$work/models"

# Titles of the demo songs: all of them, or those of a mood at the starting location.
titles() {
  "$python" - "$root/generated/demo/import/collections/lumro-music.json" "${1:-}" <<'EOF'
import json, sys
rows = json.load(open(sys.argv[1]))
for row in (rows.values() if isinstance(rows, dict) else rows):
    if not sys.argv[2] or (row.get(sys.argv[2]) is True and row.get("Unspecified") is True):
        print(row["Display Name"].split(" | ")[0])
EOF
}
all_titles=$(titles)
fighting_titles=$(titles Fighting)
[ -n "$fighting_titles" ] || fail "the demo catalogue has no Fighting song at the starting location"

# OCR of the last grab's area WxH+X+Y, white text on a dark or tinted ground.
read_area() {
  convert "$work/shots/.probe.png" -crop "$1" +repage -resize 200% -colorspace Gray -negate -threshold 25% "$work/.ocr.png" 2>/dev/null
  ocr "$work/.ocr.png" - 2>/dev/null
}
stage_w() { echo $((W * 3 / 4)); }
bar() { shot .probe; read_area "$(stage_w)x140+0+$((H - 140))"; }
strip() { shot .probe; read_area "$(stage_w)x$((H * 13 / 100))+0+0"; }
# The song in the control bar: the demo title that its text shows (the title alone, whatever
# the OCR makes of the bar between title and artist).
song() {
  local text
  text=$(bar)
  while IFS= read -r t; do
    grep -qF "$t" <<<"$text" && { echo "$t"; return; }
  done <<<"$all_titles"
}
mood() { bar | sed -n 's/^.*Mood: \([A-Za-z]*\).*$/\1/p' | head -1; }
# The program's two players: both streams of its process running (not corked).
streams() { # the corked state of each stream of the program's process
  pactl list sink-inputs 2>/dev/null | awk -v pid="\"$program\"" '
    /^Sink Input/ {corked = ""} /Corked:/ {corked = $2} /application.process.id/ && $3 == pid {print corked}' | tr '\n' ' '
}
streams_running() { [ "$(grep -o no <<<"$(streams)" | wc -l)" -ge 2 ]; }
# The program records: a stream of its process on the pipe source, running.
recording() {
  pactl list source-outputs 2>/dev/null | awk -v pid="\"$program\"" '
    /^Source Output/ {corked = ""} /Corked:/ {corked = $2}
    /application.process.id/ && $3 == pid && corked == "no" {found = 1} END {exit !found}'
}
# Speech into the microphone: silence, the sentence, then silence that closes the segment.
espeak-ng -w "$work/said.wav" "roll for initiative, the goblins attack" || fail "espeak-ng"
sox "$work/said.wav" -r 16000 -c 1 -b 16 -e signed-integer -t raw "$work/said.raw" 2>/dev/null || fail "sox"
sox -n -r 16000 -c 1 -b 16 -e signed-integer -t raw "$work/quiet.raw" trim 0 3 || fail "sox"
say() { cat "$work/quiet.raw" "$work/said.raw" "$work/quiet.raw" "$work/quiet.raw" >"$fifo"; }
heard() { strip | grep -qi "goblins attack"; }
is_fighting() { [ "$(mood)" = Fighting ] && grep -qxF "$(song)" <<<"$fighting_titles"; }

# 1. A new account; the welcome popup comes up over the home page and is closed.
start new
wait_page login $button_y 60 || fail "no log-in page"
shot 1-login
sign_in "$email" "$password"
reach_home || { shot 1-failed; fail "the new account did not reach the home page"; }
grep -qx "We did a signup custom!!" "$work/$run.out" || fail "no account was created"
# The popup is made when it opens: its title first, then a second for it to finish opening
# (an Escape pressed as the title appeared was once lost), then the Escape.
within 'shot .probe; words | grep -q GREETINGS' 30 || { shot 1-no-welcome; fail "no welcome popup over the new account's home page"; }
sleep 1
shot 1-welcome
veiled=$(shot .probe; pixel $((W - 20)) 20)
xdotool key --window "$window" Escape
within 'shot .probe; [ "$(pixel $((W - 20)) 20)" != "$veiled" ]' 10 || { shot 1-popup-stays; fail "the welcome popup did not close"; }

# 2. The demo catalogue plays.
within 'streams_running && [ -n "$(song)" ] && [ "$(mood)" = Casual ]' 30 \
  || { shot 2-not-playing; fail "the home page does not play the demo catalogue: song '$(song)', mood '$(mood)'"; }
shot 2-playing
corner=$(pixel 20 $((H / 3)))
[ "$corner" != 000000 ] && [ "$corner" != 181818 ] || fail "no background picture on the stage (colour $corner)"

# 3. A skip: the control bar's right-hand button, beside play and pause in the stage's middle.
# The demo songs are short and change by themselves too, so the song is read just before the
# click (not at step 2), and read once per try: each read is a grab and an OCR, seconds apart
# on a loaded machine.
first=$(song)
click $(($(stage_w) / 2 + 62)) $((H - 80))
changed() { local now; now=$(song); [ -n "$now" ] && [ "$now" != "$first" ]; }
within changed 30 || { shot 3-no-skip; fail "the skip kept '$first'"; }
shot 3-skipped
within streams_running 10 || fail "the players stopped after the skip (corked: $(streams))"

# 4. Spoken audio: the transcript strip shows it and the mood and the music follow.
within 'recording && ! strip | grep -q "Preparing Speech"' 60 || { shot 4-not-listening; fail "the program is not listening"; }
say
within heard 30 || { shot 4-not-heard; fail "the transcript strip does not show the spoken line: '$(strip)'"; }
within is_fighting 30 || { shot 4-no-fighting; fail "no Fighting song: mood '$(mood)', song '$(song)'"; }
within streams_running 10 || fail "the players stopped after the mood change (corked: $(streams))"
shot 4-fighting

# 5. Log out through the settings panel, sign in again: the home page listens once more.
log_out
wait_page login $button_y 30 || { shot 5-no-login; fail "the log-out did not lead to the log-in page"; }
shot 5-logged-out
for line in "Starting the logout process!" "Audio stopped." "Background audio also stopped." \
  "ATTENTION: Firebase signout successful."; do
  grep -qxF "$line" "$work/$run.out" || fail "the log-out did not print '$line'"
done
sign_in "$email" "$password"
reach_home || { shot 5-failed; fail "signing in again did not reach the home page"; }
within 'streams_running && [ "$(mood)" = Casual ]' 30 || { shot 5-not-playing; fail "the new session does not play"; }
within 'recording && ! strip | grep -q "Preparing Speech"' 60 || { shot 5-not-listening; fail "listening did not resume"; }
say
within is_fighting 30 || { shot 5-not-heard; fail "the spoken line after signing in again was not acted on"; }
shot 5-listening-again
stop

check_outputs
! grep -qF -e "$email" -e "$password" "$work"/run*.out || fail "the program's output shows the e-mail or password"
rm -f "$work/shots/.probe.png" "$work/.ocr.png"
echo "1 passed, 0 failed"
