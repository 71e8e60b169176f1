# The two roles of a room across machines, for scripts/run: one player serves (lumro-backend on
# an address of that machine, over TLS with its own self-signed certificate), the others join
# (the program of build/, started with that address and the serving player's certificate,
# pinned once its fingerprint matches the one they were given). Nothing is built for a room:
# the program takes the address and the certificate when it starts (LUMRO_BACKEND_URL,
# LUMRO_BACKEND_CERTIFICATE).
# Sourced; every function returns non-zero on failure. ROOT is the checkout.

# The SHA-256 fingerprint of a PEM certificate file, as "AB:CD:...".
room_fingerprint() {
  openssl x509 -in "$1" -noout -fingerprint -sha256 | sed 's/^[^=]*=//'
}

# A fingerprint in one spelling: upper case, no separators.
room_plain_fingerprint() {
  printf '%s' "$1" | tr -d ':[:space:]' | tr '[:lower:]' '[:upper:]'
}

# Whether $1 is written as a SHA-256 fingerprint: 64 hexadecimal digits, with ':' or without.
room_is_fingerprint() {
  [[ $1 =~ ^[0-9A-Fa-f:]+$ && $(room_plain_fingerprint "$1") =~ ^[0-9A-F]{64}$ ]]
}

# Whether $1 is an IPv4 literal (four numbers 0-255).
room_is_ipv4() {
  local part
  [[ $1 =~ ^[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}$ ]] || return 1
  for part in ${1//./ }; do
    ((10#$part <= 255)) || return 1
  done
}

# Whether $1 is an IPv6 literal (without brackets).
room_is_ipv6() {
  [[ $1 == *:* && $1 =~ ^[0-9A-Fa-f:.]+$ ]] &&
    python3 -c 'import ipaddress, sys; ipaddress.IPv6Address(sys.argv[1])' "$1" 2>/dev/null
}

# Whether $1 is a host name: labels of letters, digits and inner '-', joined by dots, the
# last not a number (a name such as 999.1.1.1 or 0x7f.1 would be taken for an address).
room_is_host_name() {
  local label='[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?'
  ((${#1} <= 253)) && [[ $1 =~ ^$label(\.$label)*$ && ! $1 =~ (^|\.)[0-9]+$ ]]
}

# ADDRESS[:PORT] -> "ADDRESS PORT" (the port defaults to $2), where ADDRESS is an IPv4
# literal, a host name or a bracketed IPv6 literal ("[fd00::20]:8787", printed without the
# brackets) and PORT 1-65535. Anything else prints nothing and fails.
room_split_address() {
  local given=$1 default_port=$2 address port
  if [[ $given =~ ^\[([^]]*)\](:([0-9]+))?$ ]]; then
    address=${BASH_REMATCH[1]} port=${BASH_REMATCH[3]:-$default_port}
    room_is_ipv6 "$address" || return 1
  elif [[ $given =~ ^([^:]+)(:([0-9]+))?$ ]]; then
    address=${BASH_REMATCH[1]} port=${BASH_REMATCH[3]:-$default_port}
    room_is_ipv4 "$address" || room_is_host_name "$address" || return 1
  else
    return 1
  fi
  [[ $port =~ ^[0-9]{1,5}$ ]] && ((10#$port >= 1 && 10#$port <= 65535)) || return 1
  printf '%s %s\n' "$address" "$((10#$port))"
}

# ADDRESS PORT -> "ADDRESS:PORT", an IPv6 literal in brackets, as addresses write it.
room_authority() {
  if [[ $1 == *:* ]]; then
    printf '[%s]:%s\n' "$1" "$2"
  else
    printf '%s:%s\n' "$1" "$2"
  fi
}

# Whether something accepts connections on ADDRESS PORT.
room_answers() {
  (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null
}

# Writes the certificate that ADDRESS:PORT presents to OUT, as PEM, without trusting it.
room_fetch_certificate() {
  local address=$1 port=$2 out=$3 chain authority
  authority=$(room_authority "$address" "$port")
  chain=$(timeout 20 openssl s_client -connect "$authority" -showcerts </dev/null 2>/dev/null) || true
  printf '%s\n' "$chain" | sed -n '/-----BEGIN CERTIFICATE-----/,/-----END CERTIFICATE-----/{p;/-----END CERTIFICATE-----/q}' >"$out"
  if ! grep -q -- '-----END CERTIFICATE-----' "$out"; then
    rm -f "$out"
    echo "room: no certificate from $authority (is the serving player's backend running, and its port open?)" >&2
    return 1
  fi
}

# Whether the PEM certificate file CERT can serve for ADDRESS alone: it is no authority (which
# could vouch for any other address) and it names ADDRESS (or no connection would accept it).
# Says why not, and what to ask the serving player for.
room_check_certificate() {
  local cert=$1 address=$2 check=-checkhost
  if openssl x509 -in "$cert" -noout -ext basicConstraints 2>/dev/null | grep -q 'CA:TRUE'; then
    echo "room: that certificate is an authority (CA:TRUE), which could stand in for any other address: not" \
      "trusted; ask the serving player to serve with scripts/run --serve, which makes a certificate for their" \
      "address alone" >&2
    return 1
  fi
  if room_is_ipv4 "$address" || room_is_ipv6 "$address"; then
    check=-checkip
  fi
  if ! openssl x509 -in "$cert" -noout "$check" "$address" 2>/dev/null | grep -q ' does match certificate'; then
    echo "room: that certificate does not name $address, so no connection would accept it: not trusted; ask the" \
      "serving player for the address their scripts/run --serve printed, or to serve on this one" >&2
    return 1
  fi
}

# Fetches the certificate of ADDRESS:PORT, shows its fingerprint and keeps it as OUT only when
# it matches FINGERPRINT and passes room_check_certificate; otherwise OUT is left as it was.
room_pin_certificate() {
  local address=$1 port=$2 expected=$3 out=$4 fetched seen authority
  authority=$(room_authority "$address" "$port")
  fetched=$(mktemp)
  room_fetch_certificate "$address" "$port" "$fetched" || { rm -f "$fetched"; return 1; }
  seen=$(room_fingerprint "$fetched")
  echo "room: $authority presents a certificate with the SHA-256 fingerprint $seen"
  if [ "$(room_plain_fingerprint "$seen")" != "$(room_plain_fingerprint "$expected")" ]; then
    rm -f "$fetched"
    echo "room: that is not the fingerprint given ($expected): not trusted; ask the serving player for the one" \
      "their scripts/run --serve printed" >&2
    return 1
  fi
  if ! room_check_certificate "$fetched" "$address"; then
    rm -f "$fetched"
    return 1
  fi
  mkdir -p "$(dirname "$out")"
  mv "$fetched" "$out"
  chmod 644 "$out"
  echo "room: fingerprint matches; the program trusts this certificate for $authority alone"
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
    if [ -f "$data_dir/tls/certificate.pem" ] && room_answers "$address" "$port"; then
      ROOM_FINGERPRINT=$(room_fingerprint "$data_dir/tls/certificate.pem")
      return 0
    fi
    kill -0 "$ROOM_BACKEND_PID" 2>/dev/null || break
    sleep 0.1
  done
  echo "room: lumro-backend did not start on $(room_authority "$address" "$port"); see $log" >&2
  return 1
}

# What the other players type, with the fingerprint they check.
room_join_instructions() {
  local address=$1 port=$2 fingerprint=$3 authority
  authority=$(room_authority "$address" "$port")
  cat <<EOF
lumro-backend serves the room on https://$authority (TCP port $port must be open to the other players).
On every other player's machine, in a lumro checkout:

    scripts/run --join $authority $fingerprint

The fingerprint identifies this backend's certificate: their program trusts it only when it matches.
EOF
}
