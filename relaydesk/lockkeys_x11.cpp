#include "lockkeys_x11.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

bool ReadX11Indicators(_XDisplay* display, bool on[3]) {
  if (display == nullptr) return false;
  static const char* const kNames[3] = {"Caps Lock", "Num Lock", "Scroll Lock"};
  for (int i = 0; i < 3; ++i) {
    // An indicator that the keymap does not name counts as off.
    Bool state = False;
    const Atom name = XInternAtom(display, kNames[i], False);
    on[i] = XkbGetNamedIndicator(display, name, nullptr, &state, nullptr, nullptr) && state == True;
  }
  return true;
}
