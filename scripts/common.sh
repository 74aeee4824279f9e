# Shared by the project's commands: Debian packages, build directories.
# Source it; it defines functions and variables only.

PROJECT_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
JOBS=$(nproc 2>/dev/null || echo 4)

# Packages every command needs: the tool chain, GoogleTest, OpenSSL 3 (the
# library's digests and TLS; the command-line tool makes the tests'
# certificates), the Python SMTP server used by the tests and the demo,
# libsecret (the desktop keyring of the postwire tool), and Relaydesk's Qt 6
# (with its SVG module, which draws the icons), libsodium, GMime 3 (reading and
# composing messages) and fonts (Liberation Sans has the metrics its dialogs
# were laid out in).
BASE_PACKAGES=(g++ cmake make pkg-config libgtest-dev libssl-dev openssl python3 python3-aiosmtpd
  dovecot-pop3d libsecret-1-dev qt6-base-dev qt6-svg-dev libsodium-dev libgmime-3.0-dev libx11-dev fonts-liberation2
  fontconfig)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo >/dev/null 2>&1; then
    sudo "$@"
  else
    echo "error: installing packages needs root or sudo: $*" >&2
    return 1
  fi
}

# Installs the Debian packages that are missing. Maintainer scripts are kept
# from starting system daemons: the tests run their own private servers.
ensure_packages() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing Debian packages: ${missing[*]}"
  local made_policy=0
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    as_root sh -c 'printf "#!/bin/sh\nexit 101\n" > /usr/sbin/policy-rc.d && chmod 755 /usr/sbin/policy-rc.d'
    made_policy=1
  fi
  local rc=0
  as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 update -qq || rc=$?
  if [ $rc -eq 0 ]; then
    as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends \
      "${missing[@]}" || rc=$?
  fi
  [ $made_policy -eq 1 ] && as_root rm -f /usr/sbin/policy-rc.d
  return $rc
}

# configure_and_build DIR [cmake options...]
configure_and_build() {
  local dir=$1
  shift
  cmake -S "$PROJECT_ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
}

# start_peer VAR LOG -- command...: starts a peer of tests/peers in the
# background, waits for its "PORT <n>" line and sets VAR to the port. The
# peer's PID is appended to PEER_PIDS; stop_peers ends them all.
PEER_PIDS=()
start_peer() {
  local var=$1 log=$2
  shift 3
  "$@" >"$log.out" 2>"$log.err" &
  local pid=$!
  PEER_PIDS+=("$pid")
  local port=
  for _ in $(seq 200); do
    port=$(sed -n 's/^PORT //p' "$log.out" 2>/dev/null | head -n1)
    [ -n "$port" ] && break
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "error: $* did not start:" >&2
      cat "$log.err" >&2
      return 1
    fi
    sleep 0.1
  done
  [ -n "$port" ] || { echo "error: $* gave no port" >&2; return 1; }
  printf -v "$var" '%s' "$port"
}

stop_peers() {
  local pid
  for pid in "${PEER_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PEER_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  PEER_PIDS=()
}

# The Windows build and its Wine-run tests (scripts/test_windows.sh): the
# mingw-w64 cross compiler with the posix thread model, its binutils (objdump
# reads the export table), GoogleTest's sources, Wine, and what the TLS test
# runs on this side (tests/peers/tls_backend_peers.py: the openssl command for
# its certificates and s_server, Dovecot, aiosmtpd, and the certificate bundle
# that Wine takes its trusted roots from).
WINDOWS_PACKAGES=(cmake make googletest g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64
  python3 openssl dovecot-pop3d python3-aiosmtpd ca-certificates)

# Packages of the interoperability, fuzzing and sanitizer runs:
# Postfix (its smtpd, run privately; installed unconfigured), Exim's shared
# libraries (Exim itself is unpacked, not installed: it conflicts with
# postfix), clang with its fuzzer and sanitizer run-times, valgrind, the
# ThreadSanitizer run-time of g++.
PEER_TEST_PACKAGES=(postfix libidn12 libgnutls-dane0 libnsl2 libdb5.3 libpcre2-8-0 clang libclang-rt-14-dev
  valgrind libtsan2)
