// The character devices of the -serial options, by position, for the
// boards that create serial ports from them.
#pragma once

typedef struct Chardev Chardev;

// Appends the device of the next -serial option (null for "none").
void serial_hds_add(Chardev *chr);
// The device of the i-th -serial option, or null.
Chardev *serial_hd(int i);
