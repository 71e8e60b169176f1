#!/usr/bin/env bash
# The Windows program under Wine on an X server of its own (Xvfb): lumro.exe linked
# with this folder's engine stand-in, in a fresh Wine prefix under WORK. Three runs at 96, 120
# and 144 DPI, started directly, from a console and under a debugger, with the theme setting
# absent, dark and light; then without the engine's folder, and with a view that cannot be
# made. The stand-in records what the program asked of the engine and of the window system;
# the checks read that record, the exit codes and, in the first run, the X server.
# Usage: wine_host_test.sh WORK
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
work=$1
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; case_failed=1; }
fatal() { echo "FAIL: $*" >&2; [ -f "$work/wine.log" ] && tail -20 "$work/wine.log" >&2; exit 1; }

source "$root/scripts/lib/services.sh"
start_own_xvfb || fatal "no X server"
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(dirname "$wine")/wineserver
[ -x "$wine" ] && [ -x "$wineserver" ] || fatal "wine64 is not installed (scripts/setup installs it)"

export WINEPREFIX=$work/prefix WINEARCH=win64 WINEDEBUG=-all LC_ALL=C.UTF-8
# No prompts to install the .NET and HTML engines into the new prefix.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset LUMRO_STANDIN_CLOSE LUMRO_STANDIN_FAIL LUMRO_STANDIN_RECORD

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }

# A server left on this prefix by an earlier, interrupted run goes first.
"$wineserver" -k >/dev/null 2>&1
rm -rf "$work" && mkdir -p "$work"
t=$(now)
timeout 300 bash "$root/scripts/build-win32" "$work/build" "$here/engine_standin.cpp" >"$work/build.log" 2>&1 \
  || { cat "$work/build.log" >&2; fatal "the build with the engine stand-in failed"; }
launcher_cc=(x86_64-w64-mingw32-g++)
command -v ccache >/dev/null && launcher_cc=(env CCACHE_BASEDIR="$root" ccache x86_64-w64-mingw32-g++)
timeout 120 "${launcher_cc[@]}" -std=c++20 -O1 -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Werror -municode -DUNICODE -D_UNICODE -static \
  -o "$work/build/wine_launcher.exe" "$here/wine_launcher.cpp" >>"$work/build.log" 2>&1 \
  || { cat "$work/build.log" >&2; fatal "the launcher did not build"; }
build_time=$(since "$t")

# The program beside its engine's folder, and a copy without it.
app=$work/app
mkdir -p "$app/data/app_assets" "$work/bare"
cp "$work/build/lumro.exe" "$app/" && cp "$work/build/lumro.exe" "$work/bare/"
: >"$app/data/app.so" && : >"$app/data/icudtl.dat"

# One prefix and one server for every run. The server stays 10 s after its last program
# (so across the runs below) and is stopped when the test ends.
trap '"$wineserver" -k >/dev/null 2>&1; kill "$LUMRO_XVFB_PID" 2>/dev/null' EXIT
t=$(now)
timeout 60 "$wineserver" -p10 >>"$work/wine.log" 2>&1
timeout 180 "$wine" wineboot -i >>"$work/wine.log" 2>&1 || fatal "wineboot could not make the prefix"
prefix_time=$(since "$t")

# settings DPI THEME DESKTOP: the monitor's DPI, "AppsUseLightTheme" (0, 1, or - for absent)
# and where windows live: "root" (the X server's own windows; with no window manager there,
# maximizing stays a request) or "virtual" (a Wine desktop, which maximizes for real).
settings() {
  local theme='-' desktop='-'
  [ "$2" = - ] || theme=$(printf 'dword:%08x' "$2")
  [ "$3" = root ] || desktop='"Default"'
  {
    printf 'REGEDIT4\n\n[HKEY_CURRENT_USER\\Control Panel\\Desktop]\n"LogPixels"=dword:%08x\n\n' "$1"
    printf '[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize]\n'
    printf '"AppsUseLightTheme"=%s\n\n' "$theme"
    printf '[HKEY_CURRENT_USER\\Software\\Wine\\Explorer]\n"Desktop"=%s\n\n' "$desktop"
    printf '[HKEY_CURRENT_USER\\Software\\Wine\\Explorer\\Desktops]\n"Default"="1920x1080"\n'
  } | sed 's/$/\r/' >"$work/settings.reg"
  timeout 60 "$wine" regedit /S "Z:$work/settings.reg" >>"$work/wine.log" 2>&1 || fatal "regedit failed"
}

# begin NAME: the run that the checks below look at.
begin() {
  name=$1
  record=$work/$name.record
  case_failed=0
}

# start HOW PROGRAM [ARG...]: runs the program of the current run; HOW is direct, console
# or debugger.
start() {
  local how=$1 program=$2
  shift 2
  local command=("$wine" "$program" "$@")
  [ "$how" = direct ] || command=("$wine" "$work/build/wine_launcher.exe" "$how" "Z:$program" "$@")
  LUMRO_STANDIN_RECORD="Z:$record" timeout -k 5 90 "${command[@]}" </dev/null >"$work/$name.out" 2>"$work/$name.err"
}

# Checks on the record of the current run.
has() { grep -qxE -- "$1" "$record" || fail "$name: no line: $1"; }
lacks() { ! grep -qE -- "$1" "$record" || fail "$name: unexpected line: $(grep -E -- "$1" "$record" | head -1)"; }
once() { [ "$(grep -cE -- "$1" "$record")" -eq 1 ] || fail "$name: not exactly once: $1"; }
# The first lines matching each pattern come in this order.
ordered() {
  local last=0 n pattern
  for pattern; do
    n=$(grep -nxE -- "$pattern" "$record" | head -1 | cut -d: -f1)
    if [ -z "$n" ] || [ "$n" -le "$last" ]; then
      fail "$name: missing or out of order: $pattern"
      return
    fi
    last=$n
  done
}
block() { [ "$(grep -E -- "$1" "$record")" = "$2" ] || fail "$name: lines $1 are: $(grep -E -- "$1" "$record" | tr '\n' '|'), not: $(echo "$2" | tr '\n' '|')"; }

plugins='plugin audio-playback registrar=AudioPlayerPlugin
plugin cloud-documents registrar=CloudDocumentsPlugin
plugin authentication registrar=CloudAuthPlugin
plugin cloud-core registrar=CloudCorePlugin
plugin cloud-storage registrar=CloudStoragePlugin
plugin permission-handling registrar=PermissionPlugin
plugin audio-recording registrar=AudioRecorderPlugin
plugin url-launching registrar=UrlLauncherPlugin
plugin zstd-decompression registrar=ZstdPlugin'

# What every start that shows the window leaves. DESKTOP as for settings; ARGUMENTS are the
# expected record lines.
check_shown() {
  local dpi=$1 theme=$2 console=$3 desktop=$4 x=$5 y=$6 w=$7 h=$8 arguments=$9
  [ "$rc" -eq 0 ] || fail "$name: exit code $rc, not 0 after the window was closed"
  lacks '^spy missing'
  once '^RegisterClassW '
  local class size
  class=$(sed -n 's/^RegisterClassW name=\([^ ]*\) .*/\1/p' "$record" | head -1)
  has "RegisterClassW name=$class style=0x3 icon=101 cursor=arrow background=none menu=none extra=0,0 ok=yes"
  has "CreateWindowExW class=$class title=lumro exstyle=0x0 style=0xcf0000 at=$x,$y size=${w}x$h parent=none menu=none parameter=yes ok=yes visible=no"
  case $theme in
    0|1) ordered '^CreateWindowExW .*' "DwmSetWindowAttribute host=yes attribute=20 size=4 value=$((1 - theme))" \
      '^engine create .*' ;;
    -) lacks '^DwmSetWindowAttribute' ;;
  esac
  has "engine create size=[0-9]+x[0-9]+ console=$console .*"
  has 'project assets=data/app_assets icu=data/icudtl.dat library=data/app.so'
  block '^argument' "$arguments"
  block '^plugin ' "$plugins"
  # The view starts at the client size of the window as created.
  size=$(sed -n 's/^engine create size=\([0-9]*x[0-9]*\) .*/\1/p' "$record")
  once '^ShowWindow '
  once '^UnregisterClassW '
  ordered "monitor dpi $dpi" '^CreateWindowExW .*' "engine create size=$size .*" 'view created=yes' 'plugin audio-playback .*' 'plugin zstd-decompression .*' \
    'next-frame callback set' 'force redraw' \
    "frame first=yes parent-is-host=yes title=lumro host-visible=no host-rect $x,$y ${w}x$h view=$size client=$size" \
    'ShowWindow host=yes command=3 was-visible=no zoomed=yes' 'after frame callback host-visible=yes zoomed=yes' \
    'closing the window host-rect [^ ]+ [^ ]+ view=([0-9]+x[0-9]+) client=\1' \
    'engine destroyed host-window-alive=yes' "UnregisterClassW name=$class ok=yes" 'exit class-registered=no'
  if [ "$desktop" = virtual ]; then
    # Maximized for real: the view followed the window to its new size.
    grep -qxE "closing the window host-rect [^ ]+ [^ ]+ view=$size client=$size" "$record" \
      && fail "$name: the window kept its size $size when maximized"
  fi
  case $console in
    own) ordered 'resync output streams .*' 'engine create .*' ;;
    *) lacks '^resync output streams' ;;
  esac
}

# What a start that cannot show the window leaves.
check_not_shown() {
  [ "$rc" -eq 1 ] || fail "$name: exit code $rc, not 1"
  lacks '^ShowWindow '
  lacks '^frame '
  once '^UnregisterClassW '
  ordered '^CreateWindowExW .* ok=yes visible=no' '^engine create .*' '^UnregisterClassW .* ok=yes' 'exit class-registered=no'
}

show_on_failure() {
  [ "$case_failed" -eq 0 ] && return
  echo "--- $name: record"; cat "$record" 2>/dev/null
  echo "--- $name: stderr"; tail -5 "$work/$name.err" 2>/dev/null
}

t=$(now)

# 1. Started directly at 96 DPI, no theme setting: no console. The X server shows the
# window titled lumro, asked to be maximized, with the view's page colour in its middle.
begin direct-96
settings 96 - root
export LUMRO_STANDIN_CLOSE="Z:$work/close-now"
start direct "$app/lumro.exe" a "b c" "ünï €😀" &
pid=$!
for _ in $(seq 1 300); do
  grep -q '^after frame callback' "$record" 2>/dev/null && break
  kill -0 $pid 2>/dev/null || break
  sleep 0.1
done
window=
for _ in $(seq 1 50); do
  window=$(xwininfo -root -children 2>/dev/null | awk '/"lumro": \("lumro.exe"/ {print $1; exit}')
  [ -n "$window" ] && xwininfo -id "$window" 2>/dev/null | grep -q 'Map State: IsViewable' && break
  window=
  sleep 0.1
done
if [ -z "$window" ]; then
  fail "$name: no X window named lumro on screen"
else
  xprop -id "$window" _NET_WM_NAME | grep -qx '_NET_WM_NAME(UTF8_STRING) = "lumro"' || fail "$name: the X window's title is not lumro"
  state=$(xprop -id "$window" _NET_WM_STATE)
  case $state in
    *_NET_WM_STATE_MAXIMIZED_VERT*) echo "$state" | grep -q _NET_WM_STATE_MAXIMIZED_HORZ || fail "$name: $state" ;;
    *) fail "$name: not asked to be maximized: $state" ;;
  esac
  pixel=
  for _ in $(seq 1 50); do
    pixel=$(import -window "$window" -gravity center -crop 1x1+0+0 -depth 8 txt:- 2>/dev/null | tail -1 | grep -o '#[0-9A-Fa-f]\{6\}')
    [ "$pixel" = "#181818" ] && break
    sleep 0.1
  done
  [ "$pixel" = "#181818" ] || fail "$name: the window shows $pixel in its middle, not the page colour"
fi
: >"$work/close-now"
wait $pid
rc=$?
unset LUMRO_STANDIN_CLOSE
check_shown 96 - none root 10 10 1280 720 'arguments 3
argument 0 [a]
argument 1 [b c]
argument 2 [ünï €😀]'
show_on_failure

# The other runs close the window right after the first frame.
export LUMRO_STANDIN_CLOSE=first-frame

# 2. From a console at 120 DPI, dark theme, in a Wine desktop: attaches to that console; an
# argument that is not valid UTF-16 arrives empty and keeps its place.
begin console-120
settings 120 0 virtual
start console "$app/lumro.exe" one "<lone-surrogate>" "" "ä z"
rc=$?
check_shown 120 0 shared virtual 12 12 1600 900 'arguments 4
argument 0 [one]
argument 1 []
argument 2 []
argument 3 [ä z]'
show_on_failure

# 3. Under a debugger without a console at 144 DPI, light theme, in a Wine desktop: opens a
# console of its own.
begin debugger-144
settings 144 1 virtual
start debugger "$app/lumro.exe"
rc=$?
check_shown 144 1 own virtual 15 15 1920 1080 'arguments 0'
show_on_failure

# 4. Without the engine's folder: exits 1 without showing anything, saying why.
begin no-engine-folder
start direct "$work/bare/lumro.exe"
rc=$?
check_not_shown
has 'engine create failed: no app library'
tr -d '\r' <"$work/$name.err" >"$work/$name.err.txt"
grep -q 'lumro engine: cannot load the app library .*data.app\.so' "$work/$name.err.txt" \
  || fail "$name: no message about the missing app library on the error output"
grep -qx 'Failed to create view controller.' "$work/$name.err.txt" || fail "$name: no message about the failed view controller"
show_on_failure

# 5. The engine starts but its view cannot be made: exits 1, no plugin registered.
begin no-view
export LUMRO_STANDIN_FAIL=view
start direct "$app/lumro.exe"
rc=$?
unset LUMRO_STANDIN_FAIL
check_not_shown
has 'view not created \(as asked\)'
lacks '^plugin '
has 'engine destroyed host-window-alive=.*'
show_on_failure

echo "wine: build ${build_time}s, prefix ${prefix_time}s, runs $(since "$t")s"
[ "$failed" -eq 0 ] || exit 1
# The prefix (about 700 MB) is kept only for a failed run to look into.
"$wineserver" -k >/dev/null 2>&1
timeout 30 "$wineserver" -w >/dev/null 2>&1
rm -rf "$work/prefix"
echo "1 passed, 0 failed"
