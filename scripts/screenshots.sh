#!/usr/bin/env bash
# Pictures of Relaydesk's windows on a real X server (Xvfb), at scale 1 and 2,
# for a developer to look at: the main window before and after a send, a
# failed send, a command under way, the dialogs, the viewer with a long
# message, Setup, the Mailbox window and a multipart message. They go to
# build/screenshots/{1x,2x}; nothing is judged.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

# A Japanese font, so the pictures of Japanese subjects show their characters.
ensure_packages xvfb xauth fonts-ipafont-gothic
build=${BUILD_DIR:-$PROJECT_ROOT/build}
tests=$build/relaydesk/tests
out=$build/screenshots
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
for scale in 1 2; do
  mkdir -p "$out/${scale}x"
  for run in "relaydesk_mail_test sendThenRetrieveThroughRealServers commandsWithSettingsThatLeadNowhere
              silentServerLeavesTheWindowWorkingAndCancelEndsTheWait retrieveShowsTheRefusalOrTheWholeMessage" \
             "relaydesk_setup_test okWithoutChangesWritesTheSameSettingsBack testSettingsShowsTheSecurityOfBothSessionsOrTheRefusal" \
             "relaydesk_mailbox_test listsOpensRepliesAndDeletes"; do
    set -- $run
    program=$1
    shift
    mkdir -p "$home/$program"
    HOME=$home/$program XDG_CONFIG_HOME=$home/$program/config XDG_DATA_HOME=$home/$program/data \
      RELAYDESK_PROFILE=$home/$program/config/Relaydesk/Relaydesk.ini \
      QT_QPA_PLATFORM=xcb QT_SCALE_FACTOR=$scale RELAYDESK_SHOTS=$out/${scale}x \
      xvfb-run -a -s "-screen 0 1600x1200x24" "$tests/$program" "$@" >"$home/$program.log" 2>&1 ||
      { cat "$home/$program.log" >&2; exit 1; }
  done
done
echo "screenshots in $out: $(ls "$out/1x" | wc -l) at 1x, $(ls "$out/2x" | wc -l) at 2x"
