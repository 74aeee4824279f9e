// The states of the Caps Lock, Num Lock and Scroll Lock keys, where the
// platform reports them.
#pragma once

#include <optional>

struct LockKeys {
  bool caps = false;
  bool num = false;
  bool scroll = false;
};

// Read from the X server's keyboard indicators on the xcb platform; nullopt
// elsewhere (Wayland, offscreen ...), where Qt offers no way to read them.
std::optional<LockKeys> ReadLockKeys();
