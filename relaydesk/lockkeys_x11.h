// Reads the "Caps Lock", "Num Lock" and "Scroll Lock" indicators of the core
// keyboard. Kept apart from Qt: the X11 headers define names that clash with
// Qt's.
#pragma once

struct _XDisplay;

// on[0..2]: caps, num, scroll; an indicator the keymap lacks is off. false
// without a display.
bool ReadX11Indicators(_XDisplay* display, bool on[3]);
