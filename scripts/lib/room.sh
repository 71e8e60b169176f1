# The two roles of a room across machines, for scripts/run: one player serves (lumro-backend on
# an address of that machine, over TLS with its own self-signed certificate), the others join
# (their program built against that address in a build folder of its own, trusting the
# serving player's certificate once its fingerprint matches the one they were given).
# Sourced; every function returns non-zero on failure. ROOT is the checkout.

# The SHA-256 fingerprint of a PEM certificate file, as "AB:CD:...".
room_fingerprint() {
  openssl x509 -in "$1" -noout -fingerprint -sha256 | sed 's/^[^=]*=//'
}

# A fingerprint in one spelling: upper case, no separators.
room_plain_fingerprint() {
  printf '%s' "$1" | tr -d ':[:space:]' | tr '[:lower:]' '[:upper:]'
}

# ADDRESS[:PORT] -> "ADDRESS PORT" (the port defaults to $2).
room_split_address() {
  local given=$1 default_port=$2
  if [[ "$given" == *:* ]]; then
    printf '%s %s\n' "${given%:*}" "${given##*:}"
  else
    printf '%s %s\n' "$given" "$default_port"
  fi
}

# Writes the certificate that ADDRESS:PORT presents to OUT, as PEM, without trusting it.
room_fetch_certificate() {
  local address=$1 port=$2 out=$3 chain
  chain=$(timeout 20 openssl s_client -connect "$address:$port" -showcerts </dev/null 2>/dev/null) || true
  printf '%s\n' "$chain" | sed -n '/-----BEGIN CERTIFICATE-----/,/-----END CERTIFICATE-----/{p;/-----END CERTIFICATE-----/q}' >"$out"
  if ! grep -q -- '-----END CERTIFICATE-----' "$out"; then
    rm -f "$out"
    echo "room: no certificate from $address:$port (is the serving player's backend running, and its port open?)" >&2
    return 1
  fi
}

# Fetches the certificate of ADDRESS:PORT, shows its fingerprint and keeps it as OUT only when
# it matches FINGERPRINT; otherwise OUT is left as it was.
room_pin_certificate() {
  local address=$1 port=$2 expected=$3 out=$4 fetched seen
  fetched=$(mktemp)
  room_fetch_certificate "$address" "$port" "$fetched" || { rm -f "$fetched"; return 1; }
  seen=$(room_fingerprint "$fetched")
  echo "room: $address:$port presents a certificate with the SHA-256 fingerprint $seen"
  if [ "$(room_plain_fingerprint "$seen")" != "$(room_plain_fingerprint "$expected")" ]; then
    rm -f "$fetched"
    echo "room: that is not the fingerprint given ($expected): not trusted; ask the serving player for the one" \
      "their scripts/run --serve printed" >&2
    return 1
  fi
  mkdir -p "$(dirname "$out")"
  mv "$fetched" "$out"
  chmod 644 "$out"
  echo "room: fingerprint matches; the program trusts this certificate for $address:$port"
}

# Configures and builds the program in BUILD_DIR against https://ADDRESS:PORT, trusting CERT.
# Every address setting is given, so a folder made for another address follows the new one.
room_build_program() {
  local build_dir=$1 address=$2 port=$3 cert=$4 base="https://$2:$3"
  cmake -S "$ROOT" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
    -DLUMRO_BUILD_BENCH=OFF -DLUMRO_BACKEND_HOST="$address" -DLUMRO_BACKEND_PORT="$port" -DLUMRO_BACKEND_SCHEME=https \
    -DLUMRO_BACKEND_CERTIFICATE="$cert" -DLUMRO_CLOUD_SERVICE_URL="$base" -DLUMRO_CLOUD_AUTH_DOMAIN="$address:$port" >/dev/null &&
    cmake --build "$build_dir" --target lumro app
}

# Starts BACKEND serving HTTPS and WSS on ADDRESS:PORT with DATA_DIR's self-signed certificate
# (made on the first start), its output appended to LOG. Sets ROOM_BACKEND_PID and
# ROOM_FINGERPRINT.
room_start_backend() {
  local backend=$1 address=$2 port=$3 data_dir=$4 log=$5
  "$backend" --address "$address" --port "$port" --data-dir "$data_dir" --tls-self-signed >>"$log" 2>&1 &
  ROOM_BACKEND_PID=$!
  ROOM_FINGERPRINT=
  for _ in $(seq 100); do
    if [ -f "$data_dir/tls/certificate.pem" ] && (exec 3<>"/dev/tcp/$address/$port") 2>/dev/null; then
      ROOM_FINGERPRINT=$(room_fingerprint "$data_dir/tls/certificate.pem")
      return 0
    fi
    kill -0 "$ROOM_BACKEND_PID" 2>/dev/null || break
    sleep 0.1
  done
  echo "room: lumro-backend did not start on $address:$port; see $log" >&2
  return 1
}

# What the other players type, with the fingerprint they check.
room_join_instructions() {
  local address=$1 port=$2 fingerprint=$3
  cat <<EOF
lumro-backend serves the room on https://$address:$port (TCP port $port must be open to the other players).
On every other player's machine, in a lumro checkout:

    scripts/run --join $address:$port $fingerprint

The fingerprint identifies this backend's certificate: their program trusts it only when it matches.
EOF
}
