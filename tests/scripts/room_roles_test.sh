#!/usr/bin/env bash
# The serve and join steps of scripts/run (scripts/lib/room.sh) on one machine: the serving
# player's lumro-backend on 127.0.0.2 stands in for the other machine, a folder of its own for
# the joining player's checkout, and a stand-in cmake records the joining build's settings
# instead of building the program again.
#   room_roles_test.sh LUMRO_BACKEND
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
backend=${1:?usage: room_roles_test.sh LUMRO_BACKEND}
work=$(mktemp -d)
ROOM_BACKEND_PID=
cleanup() {
  [ -n "$ROOM_BACKEND_PID" ] && kill "$ROOM_BACKEND_PID" 2>/dev/null && wait "$ROOM_BACKEND_PID" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; [ -f "$work/backend.log" ] && cat "$work/backend.log" >&2; exit 1; }

ROOT=$root
# shellcheck source=scripts/lib/room.sh
source "$root/scripts/lib/room.sh"
address=127.0.0.2
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.2", 0)); print(s.getsockname()[1])')

# Serving: the backend makes its certificate once and the instructions carry its fingerprint.
mkdir -m 700 "$work/serve"
room_start_backend "$backend" "$address" "$port" "$work/serve" "$work/backend.log" || fail "the backend did not start"
fingerprint=$ROOM_FINGERPRINT
grep -q "certificate SHA-256 fingerprint $fingerprint" "$work/backend.log" || fail "the backend printed another fingerprint"
instructions=$(room_join_instructions "$address" "$port" "$fingerprint")
grep -qF "scripts/run --join $address:$port $fingerprint" <<<"$instructions" || fail "instructions: $instructions"
grep -qF "port $port must be open" <<<"$instructions" || fail "the firewall port is not named"

# Joining: a wrong fingerprint pins nothing; the right one, in any spelling, pins the
# certificate the backend serves.
pinned="$work/join/build-room/backend-certificate.pem"
wrong=$(room_plain_fingerprint "$fingerprint" | tr '0-9A-F' '1-9A-F0')
if room_pin_certificate "$address" "$port" "$wrong" "$pinned" 2>"$work/refused"; then
  fail "a wrong fingerprint was accepted"
fi
[ -e "$pinned" ] && fail "a certificate was pinned against a wrong fingerprint"
grep -q "not the fingerprint given" "$work/refused" || fail "no clear refusal: $(cat "$work/refused")"
lower=$(room_plain_fingerprint "$fingerprint" | tr '[:upper:]' '[:lower:]')
room_pin_certificate "$address" "$port" "$lower" "$pinned" >"$work/pinned" || fail "the right fingerprint was refused"
grep -q "$fingerprint" "$work/pinned" || fail "the fingerprint seen is not shown"
cmp -s "$pinned" "$work/serve/tls/certificate.pem" || fail "the pinned certificate is not the one served"
room_fetch_certificate "$address" 1 "$work/none.pem" 2>/dev/null && fail "a closed port gave a certificate"

# The joining program's build: a folder of its own, every address setting for https, the
# pinned certificate trusted. The stand-in cmake records what it was asked.
mkdir -p "$work/bin"
cat >"$work/bin/cmake" <<'STANDIN'
#!/bin/sh
echo "cmake $*" >>"$ROOM_TEST_CALLS"
STANDIN
chmod +x "$work/bin/cmake"
export ROOM_TEST_CALLS="$work/calls"
PATH="$work/bin:$PATH" room_build_program "$work/join/build-room" "$address" "$port" "$pinned" || fail "the build step failed"
configure=$(sed -n 1p "$work/calls")
for setting in "-B $work/join/build-room" "-DLUMRO_BACKEND_HOST=$address" "-DLUMRO_BACKEND_PORT=$port" \
  "-DLUMRO_BACKEND_SCHEME=https" "-DLUMRO_BACKEND_CERTIFICATE=$pinned" \
  "-DLUMRO_CLOUD_SERVICE_URL=https://$address:$port" "-DLUMRO_CLOUD_AUTH_DOMAIN=$address:$port"; do
  grep -qF -- "$setting" <<<"$configure" || fail "the configure step lacks $setting: $configure"
done
grep -qF -- "--build $work/join/build-room --target lumro app" "$work/calls" || fail "the program is not built: $(cat "$work/calls")"

# Served again from the same folder: the same certificate, the same fingerprint.
kill "$ROOM_BACKEND_PID" && wait "$ROOM_BACKEND_PID" 2>/dev/null
ROOM_BACKEND_PID=
room_start_backend "$backend" "$address" "$port" "$work/serve" "$work/backend.log" || fail "the backend did not start again"
[ "$ROOM_FINGERPRINT" = "$fingerprint" ] || fail "the certificate changed on a restart"
echo "room roles: ok"
