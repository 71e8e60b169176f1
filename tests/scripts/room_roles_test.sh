#!/usr/bin/env bash
# The serve and join steps of scripts/run (scripts/lib/room.sh) on one machine: the serving
# player's lumro-backend on 127.0.0.2 stands in for the other machine, and a checkout of its
# own (scripts/ with a built-looking build/: a stand-in program that records how it was
# started, the real backend) for each player. A stand-in cmake and scripts/setup record any
# build or setup, which a built tree must not need.
#   room_roles_test.sh LUMRO_BACKEND
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
backend=${1:?usage: room_roles_test.sh LUMRO_BACKEND}
work=$(mktemp -d)
ROOM_BACKEND_PID=
pids=()
cleanup() {
  [ -n "$ROOM_BACKEND_PID" ] && kill "$ROOM_BACKEND_PID" 2>/dev/null && wait "$ROOM_BACKEND_PID" 2>/dev/null
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; [ -f "$work/backend.log" ] && cat "$work/backend.log" >&2; exit 1; }

ROOT=$root
# shellcheck source=scripts/lib/room.sh
source "$root/scripts/lib/room.sh"
address=127.0.0.2
free_port() { python3 -c 'import socket, sys; s=socket.socket(); s.bind((sys.argv[1], 0)); print(s.getsockname()[1])' "$1"; }
port=$(free_port "$address")

# ADDRESS[:PORT]: what is taken, and what gets the usage line.
for case in "127.0.0.3:31020=127.0.0.3 31020" "127.0.0.3=127.0.0.3 8787" "[::1]:8787=::1 8787" "[fd00::20]=fd00::20 8787" \
  "table.local:65535=table.local 65535" "my-pc:080=my-pc 80"; do
  got=$(room_split_address "${case%%=*}" 8787) || fail "${case%%=*} was refused"
  [ "$got" = "${case#*=}" ] || fail "${case%%=*} read as '$got'"
done
bad_addresses=("127.0.0.3 31020" "::1" "127.0.0.3:" "[::1" "[::1]:" "[127.0.0.1]:80" "[::g]:80" "host:0" "host:65536"
  "999.1.1.1" "1.2.3" "0x7f.1" "-host" "a..b" "" "http://127.0.0.3:80")
for given in "${bad_addresses[@]}"; do
  room_split_address "$given" 8787 >/dev/null && fail "'$given' was taken as an address"
done

# A player's checkout, built once: the program records its environment and arguments; cmake
# and scripts/setup record being called.
make_tree() {
  local tree=$1
  mkdir -p "$tree/build/data"
  cp -r "$root/scripts" "$tree/scripts"
  cp "$root/CMakeLists.txt" "$tree/CMakeLists.txt"
  printf '#!/bin/sh\necho "setup $*" >>"%s/calls"\n' "$work" >"$tree/scripts/setup"
  cat >"$tree/build/lumro" <<EOF
#!/bin/sh
printf '%s\n' "\$LUMRO_BACKEND_URL" "\$LUMRO_BACKEND_CERTIFICATE" "\$*" >"$tree.started"
EOF
  chmod +x "$tree/build/lumro"
  touch "$tree/build/data/app.so"
  ln -s "$backend" "$tree/build/lumro-backend"
}
mkdir -p "$work/bin"
printf '#!/bin/sh\necho "cmake $*" >>"%s/calls"\n' "$work" >"$work/bin/cmake"
chmod +x "$work/bin/cmake"
export PATH="$work/bin:$PATH"
make_tree "$work/serving"
make_tree "$work/joining"

any_fingerprint=$(printf 'AB%.0s' {1..32})
for given in "${bad_addresses[@]}"; do
  XDG_DATA_HOME="$work/xdg" "$work/joining/scripts/run" --join "$given" "$any_fingerprint" 2>"$work/usage" && fail "--join '$given' ran"
  [ "$(head -1 "$work/usage")" = "usage: scripts/run --join ADDRESS[:PORT] FINGERPRINT [lumro's arguments...]" ] ||
    fail "--join '$given': $(cat "$work/usage")"
  XDG_DATA_HOME="$work/xdg" "$work/serving/scripts/run" --serve "$given" 2>"$work/usage" && fail "--serve '$given' ran"
  [ "$(head -1 "$work/usage")" = "usage: scripts/run --serve ADDRESS[:PORT] [lumro's arguments...]" ] ||
    fail "--serve '$given': $(cat "$work/usage")"
done
XDG_DATA_HOME="$work/xdg" "$work/serving/scripts/run" --serve 127.0.0.3 31020 2>"$work/usage" && fail "a port apart was taken"
grep -q "^usage: scripts/run --serve" "$work/usage" || fail "a port apart: $(cat "$work/usage")"
XDG_DATA_HOME="$work/xdg" "$work/joining/scripts/run" --join 127.0.0.3 31020 2>"$work/usage" && fail "a port as fingerprint"
grep -q "^usage: scripts/run --join" "$work/usage" || fail "a port as fingerprint: $(cat "$work/usage")"
[ -e "$work/calls" ] && fail "a refused address set up or built: $(cat "$work/calls")"
[ -e "$work/xdg" ] && fail "a refused address left files"

# Serving: the backend makes its certificate once and the instructions carry its fingerprint.
mkdir -m 700 "$work/serve"
room_start_backend "$backend" "$address" "$port" "$work/serve" "$work/backend.log" || fail "the backend did not start"
fingerprint=$ROOM_FINGERPRINT
grep -q "certificate SHA-256 fingerprint $fingerprint" "$work/backend.log" || fail "the backend printed another fingerprint"
instructions=$(room_join_instructions "$address" "$port" "$fingerprint")
grep -qF "scripts/run --join $address:$port $fingerprint" <<<"$instructions" || fail "instructions: $instructions"
grep -qF "port $port must be open" <<<"$instructions" || fail "the firewall port is not named"
room_check_certificate "$work/serve/tls/certificate.pem" "$address" || fail "the served certificate cannot serve"

# Joining: a wrong fingerprint pins nothing; the right one, in any spelling, pins the
# certificate the backend serves.
pinned="$work/join/backend-certificate.pem"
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

# --join on a built tree: the program of build/ starts at once with the address and the pinned
# certificate; nothing is set up, configured or built, nothing in build/ changes, no other
# build folder appears.
touch "$work/before"
XDG_DATA_HOME="$work/xdg" "$work/joining/scripts/run" --join "$address:$port" "$fingerprint" --lumro-argument \
  >"$work/join.out" 2>&1 || fail "--join failed: $(cat "$work/join.out")"
mapfile -t started <"$work/joining.started"
[ "${started[0]}" = "https://$address:$port" ] || fail "the program was given the address '${started[0]}'"
[ "${started[1]}" = "$work/xdg/lumro-room/backend-certificate.pem" ] || fail "the program was given the certificate '${started[1]}'"
[ "${started[2]}" = "--lumro-argument" ] || fail "the program's arguments: '${started[2]}'"
cmp -s "${started[1]}" "$work/serve/tls/certificate.pem" || fail "--join pinned another certificate"
[ -e "$work/calls" ] && fail "--join on a built tree set up or built: $(cat "$work/calls")"
[ -e "$work/joining/build-room" ] && fail "--join made build-room/"
changed=$(find "$work/joining/build" -newer "$work/before")
[ -z "$changed" ] || fail "--join touched build/: $changed"
kill "$ROOM_BACKEND_PID" && wait "$ROOM_BACKEND_PID" 2>/dev/null
ROOM_BACKEND_PID=

# Certificates that cannot serve for the address alone, each served with its right fingerprint:
# an authority (what a plain openssl req -x509 makes), and one for another address. Neither
# is pinned, the program is not started, and the message says what to ask for.
serve_certificate() { # NAME OPENSSL_REQ_ARGS...: serves it on $address:$port; sets served
  local name=$1
  shift
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "/CN=$name" \
    -keyout "$work/$name.key" -out "$work/$name.pem" "$@" 2>/dev/null || fail "openssl made no $name certificate"
  port=$(free_port "$address")
  openssl s_server -quiet -accept "$address:$port" -cert "$work/$name.pem" -key "$work/$name.key" </dev/null \
    >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    room_answers "$address" "$port" && break
    sleep 0.1
  done
  served=$(room_fingerprint "$work/$name.pem")
}
refused_certificate() { # NAME EXPECTED_MESSAGE
  rm -f "$work/joining.started"
  XDG_DATA_HOME="$work/xdg-$1" "$work/joining/scripts/run" --join "$address:$port" "$served" >"$work/$1.out" 2>&1 &&
    fail "--join took the $1 certificate"
  grep -q "$2" "$work/$1.out" || fail "the $1 certificate: $(cat "$work/$1.out")"
  [ -e "$work/xdg-$1/lumro-room/backend-certificate.pem" ] && fail "the $1 certificate was pinned"
  [ -e "$work/joining.started" ] && fail "the program started on the $1 certificate"
  room_pin_certificate "$address" "$port" "$served" "$work/$1-pinned.pem" 2>/dev/null && fail "room_pin_certificate took $1"
  [ -e "$work/$1-pinned.pem" ] && fail "the $1 certificate was pinned by room_pin_certificate"
}
serve_certificate authority -addext "subjectAltName=IP:$address"
refused_certificate authority "is an authority (CA:TRUE).*scripts/run --serve"
serve_certificate elsewhere -addext "subjectAltName=IP:127.0.0.9" -addext "basicConstraints=critical,CA:FALSE"
refused_certificate elsewhere "does not name $address.*ask the serving player for the address"

# --serve on a built tree: the backend on the address with a certificate that passes both
# checks, the join line for the others, and this player's program started against it; no build.
port=$(free_port "$address")
XDG_DATA_HOME="$work/xdg-serve" "$work/serving/scripts/run" --serve "$address:$port" >"$work/serve.out" 2>&1 ||
  fail "--serve failed: $(cat "$work/serve.out")"
certificate="$work/xdg-serve/lumro-backend-room/tls/certificate.pem"
grep -qF "scripts/run --join $address:$port $(room_fingerprint "$certificate")" "$work/serve.out" ||
  fail "--serve printed no join line: $(cat "$work/serve.out")"
room_check_certificate "$certificate" "$address" || fail "--serve made a certificate that cannot serve"
mapfile -t started <"$work/serving.started"
[ "${started[0]}" = "https://$address:$port" ] && [ "${started[1]}" = "$certificate" ] ||
  fail "--serve started the program with ${started[*]}"
[ -e "$work/calls" ] && fail "--serve on a built tree set up or built: $(cat "$work/calls")"

# IPv6, by its bracketed literal: served, and joined through the address --serve printed.
if port6=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET6); s.bind(("::1", 0)); print(s.getsockname()[1])' 2>/dev/null); then
  XDG_DATA_HOME="$work/xdg-serve6" "$work/serving/scripts/run" --serve "[::1]:$port6" >"$work/serve6.out" 2>&1 ||
    fail "--serve on IPv6 failed: $(cat "$work/serve6.out")"
  served6="$work/xdg-serve6/lumro-backend-room"
  mapfile -t started <"$work/serving.started"
  [ "${started[0]}" = "https://[::1]:$port6" ] || fail "--serve on IPv6 started the program with ${started[*]}"
  room_check_certificate "$served6/tls/certificate.pem" ::1 || fail "--serve made an IPv6 certificate that cannot serve"
  room_start_backend "$backend" ::1 "$port6" "$served6" "$work/backend.log" || fail "the backend did not start on ::1"
  join_line=$(grep -o "scripts/run --join .*" "$work/serve6.out")
  [ "$join_line" = "scripts/run --join [::1]:$port6 $ROOM_FINGERPRINT" ] || fail "the IPv6 join line: $join_line"
  read -r _ _ given6 fingerprint6 <<<"$join_line"
  XDG_DATA_HOME="$work/xdg-join6" "$work/joining/scripts/run" --join "$given6" "$fingerprint6" >"$work/join6.out" 2>&1 ||
    fail "--join on IPv6 failed: $(cat "$work/join6.out")"
  mapfile -t started <"$work/joining.started"
  [ "${started[0]}" = "https://[::1]:$port6" ] || fail "--join on IPv6 started the program with ${started[*]}"
  cmp -s "${started[1]}" "$served6/tls/certificate.pem" || fail "--join on IPv6 pinned another certificate"
  kill "$ROOM_BACKEND_PID" && wait "$ROOM_BACKEND_PID" 2>/dev/null
  ROOM_BACKEND_PID=
else
  echo "room roles: no IPv6 loopback here; the IPv6 steps are left out"
fi
[ -e "$work/calls" ] && fail "a room on a built tree set up or built: $(cat "$work/calls")"

# Served again from the same folder: the same certificate, the same fingerprint.
port=$(free_port "$address")
room_start_backend "$backend" "$address" "$port" "$work/serve" "$work/backend.log" || fail "the backend did not start again"
[ "$ROOM_FINGERPRINT" = "$fingerprint" ] || fail "the certificate changed on a restart"
echo "room roles: ok"
