/*
 * Asks the X server for the lock states when built with X11 and running on xcb, and otherwise
 * returns nullopt.
 */
#include "lockkeys.h"

#include <QGuiApplication>

#if defined(RELAYDESK_HAVE_X11) && QT_CONFIG(xcb)
#include "lockkeys_x11.h"
#endif

std::optional<LockKeys> ReadLockKeys() {
#if defined(RELAYDESK_HAVE_X11) && QT_CONFIG(xcb)
  if (auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()) {
    bool on[3] = {};
    if (ReadX11Indicators(x11->display(), on)) return LockKeys{on[0], on[1], on[2]};
  }
#endif
  return std::nullopt;
}
