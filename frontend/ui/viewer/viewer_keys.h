// Key names of the viewer: X11 hardware keycodes minus 8 are evdev codes,
// which map to USB HID usage ids (the scancodes the viewer forwards), which
// map to the engine's key names.
#pragma once

#include <string>

namespace orvik {

// The USB HID usage id of a Linux evdev key code; 0 for keys not forwarded.
int evdev_scancode(unsigned evdev);

// The engine key name of a USB HID usage id; empty for keys not forwarded.
std::string qcode(int scancode);

}  // namespace orvik
