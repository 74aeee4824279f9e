#!/usr/bin/env bash
# The interoperability suite: the SMTP exports against aiosmtpd, a private
# Postfix smtpd and a private Exim, each delivering into a private Dovecot, and
# every message read back with the POP3 exports (tests/interop); the postwire
# tool through Postfix. Installs what
# is missing (Postfix unconfigured, so no system mail service starts), unpacks
# Exim from its Debian package into the build tree, builds, and runs the
# suite with every server required.
#
#   scripts/test_interop.sh            (build directory: $BUILD_DIR, default build)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
BUILD_DIR=${BUILD_DIR:-$PROJECT_ROOT/build}

# Postfix without a configuration: nothing of it runs until a test starts
# its own instance.
if ! dpkg-query -W -f='${Status}' postfix 2>/dev/null | grep -q "install ok installed"; then
  echo "postfix postfix/main_mailer_type select No configuration" | as_root debconf-set-selections
fi
ensure_packages "${BASE_PACKAGES[@]}" "${PEER_TEST_PACKAGES[@]}"

# Exim conflicts with postfix as a package: its binary is unpacked privately.
# It looks up the user Debian-exim when it starts (the daemon then runs as
# nobody), so that user must exist.
exim_root="$BUILD_DIR/interop-peers/exim"
if [ ! -x "$exim_root/usr/sbin/exim4" ]; then
  mkdir -p "$BUILD_DIR/interop-peers/download"
  download() {
    (cd "$BUILD_DIR/interop-peers/download" && rm -f exim4-daemon-light_*.deb &&
      apt-get download exim4-daemon-light 2>/dev/null)
  }
  # Without package lists (a fresh machine with everything else installed)
  # the download needs an update first.
  download || { as_root apt-get -o DPkg::Lock::Timeout=600 update -qq && download; }
  rm -rf "$exim_root"
  dpkg-deb -x "$BUILD_DIR"/interop-peers/download/exim4-daemon-light_*.deb "$exim_root"
fi
if ! getent passwd Debian-exim >/dev/null; then
  as_root useradd --system --user-group --no-create-home --home-dir /nonexistent \
    --shell /usr/sbin/nologin Debian-exim
fi

echo "== Build (interoperability suite)"
cmake -S "$PROJECT_ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
make -C "$BUILD_DIR/tests" -j "$JOBS" --no-print-directory >/dev/null
make -C "$BUILD_DIR/tools/postwire" -j "$JOBS" --no-print-directory >/dev/null
echo "== Interoperability: aiosmtpd, Postfix, Exim, read back through Dovecot"
PWTEST_REQUIRE_PEERS=1 PWTEST_EXIM="$exim_root/usr/sbin/exim4" \
  ctest --test-dir "$BUILD_DIR" -L interop -j 3 --output-on-failure
