#!/usr/bin/env bash
# The real program on an X server of its own (Xvfb): the window
# comes up and, with nobody signed in (a fresh data folder), the loading page hands over to
# the log-in page: the page colour 0x181818 with its cyan button in the middle, and no QML
# warning on the way (Xvfb has no window manager, so "maximized" stays a state and is
# checked in-process under offscreen); its title bar variant follows the desktop's
# colour-scheme preference, and closing it exits 0.
set -u
lumro=$1
work=$2
fail() { echo "FAIL: $*" >&2; cat "$work/err" 2>/dev/null >&2; exit 1; }
source "$(dirname "$0")/../../scripts/lib/services.sh"
start_own_xvfb || fail "no X server"
trap 'kill "$LUMRO_XVFB_PID" 2>/dev/null' EXIT
export QT_QPA_PLATFORM=xcb
rm -rf "$work" && mkdir -p "$work"
export XDG_DATA_HOME=$work/data
# No speech models: a file where their folder would be fails the preparation before any download.
mkdir -p "$XDG_DATA_HOME/lumro" && : >"$XDG_DATA_HOME/lumro/sherpa_models"

"$lumro" >"$work/out" 2>"$work/err" &
pid=$!
window=
# The top-level window: the one named lumro that has the engine's view as its child.
for _ in $(seq 1 300); do
  window=$(xwininfo -root -children 2>/dev/null | awk '/"lumro": \("lumro"/ {print $1; exit}')
  [ -n "$window" ] && xwininfo -id "$window" -children 2>/dev/null | grep -q '1 child' && break
  window=
  sleep 0.1
done
[ -n "$window" ] || { kill $pid; fail "no lumro window with the engine's view appeared"; }

# The log-in page: the page colour near the corner, the cyan button of its centred column.
corner= text=
for _ in $(seq 1 100); do
  import -window "$window" "$work/shot.png" 2>/dev/null || { sleep 0.1; continue; }
  corner=$(convert "$work/shot.png" -crop 1x1+20+20 -depth 8 txt:- 2>/dev/null | tail -1 | grep -o '#[0-9A-Fa-f]\{6\}')
  text=$(convert "$work/shot.png" -gravity center -crop 200x30+0+85 -fx 'r<0.35 && g>0.65 && b>0.75 ? 1 : 0' -format '%[fx:mean>0.5]' info: 2>/dev/null)
  [ "$corner" = "#181818" ] && [ "$text" = 1 ] && break
  sleep 0.1
done
[ "$corner" = "#181818" ] && [ "$text" = 1 ] || { kill $pid; fail "no log-in page: corner $corner, cyan button: $text"; }
if grep -q "qrc:/lumro" "$work/err" "$work/out"; then
  kill $pid; fail "QML warnings: $(grep -h "qrc:/lumro" "$work/err" "$work/out" | head -5)"
fi

scheme=$(gsettings get org.gnome.desktop.interface color-scheme 2>/dev/null | tr -d "'")
case "$scheme" in
  prefer-dark) expected='"dark"' ;;
  prefer-light|default) expected='"light"' ;;
  *) expected= ;;
esac
# The preference is read without blocking the window: the variant follows shortly.
for _ in $(seq 1 50); do
  variant=$(xprop -id "$window" _GTK_THEME_VARIANT 2>/dev/null)
  [ -z "$expected" ] || echo "$variant" | grep -q "= $expected" && break
  sleep 0.1
done
if [ -n "$expected" ]; then
  echo "$variant" | grep -q "= $expected" || { kill $pid; fail "title bar variant: $variant, expected $expected"; }
else
  echo "$variant" | grep -q "not found" || { kill $pid; fail "title bar variant set without a readable preference: $variant"; }
fi

kill -TERM $pid
wait $pid
rc=$?
[ $rc -eq 0 ] || fail "lumro exited $rc"
echo "1 passed, 0 failed"
