/*
 * Keeps serial devices in registration order, null entries included; a lookup outside the list
 * gives null.
 */
#include "system/serial-hds.h"

#include <stddef.h>

#include <vector>

namespace {

std::vector<Chardev *> serial_hds;

}  // namespace

void serial_hds_add(Chardev *chr)
{
    serial_hds.push_back(chr);
}

Chardev *serial_hd(int i)
{
    if (i < 0 || (size_t)i >= serial_hds.size()) {
        return nullptr;
    }
    return serial_hds[(size_t)i];
}
