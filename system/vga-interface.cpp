// The selected VGA interface (none until the command line chooses one).
#include "system/vga-interface.h"

int vga_interface_type = VGA_NONE;
bool vga_interface_created;
VGARetraceMethod vga_retrace_method = VGA_RETRACE_DUMB;
