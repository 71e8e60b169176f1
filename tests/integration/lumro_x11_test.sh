#!/usr/bin/env bash
# The real program on a real X server (Xvfb, display in LUMRO_TEST_DISPLAY): the window
# comes up showing the app's dark page (Xvfb has no window manager, so "maximized" stays a
# state and is checked in-process under offscreen), its title bar variant follows the
# desktop's colour-scheme preference, and closing it exits 0.
set -u
lumro=$1
work=$2
fail() { echo "FAIL: $*" >&2; cat "$work/err" 2>/dev/null >&2; exit 1; }
[ -n "${LUMRO_TEST_DISPLAY:-}" ] || fail "no LUMRO_TEST_DISPLAY: start_test_services starts Xvfb"
export DISPLAY=$LUMRO_TEST_DISPLAY QT_QPA_PLATFORM=xcb
rm -rf "$work" && mkdir -p "$work"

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

# The page: the theme's page colour 0x181818 in the middle of the window, once drawn.
pixel=
for _ in $(seq 1 100); do
  pixel=$(import -window "$window" -gravity center -crop 1x1+0+0 -depth 8 txt:- 2>/dev/null | tail -1 | grep -o '#[0-9A-Fa-f]\{6\}')
  [ "$pixel" = "#181818" ] && break
  sleep 0.1
done
[ "$pixel" = "#181818" ] || { kill $pid; fail "the window shows $pixel, not the dark page"; }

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
