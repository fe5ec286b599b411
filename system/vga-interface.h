// The VGA interface chosen for the machine and whether a board or -device
// has created it. Boards read the choice to create their display adapter.
#pragma once

typedef enum VGAInterfaceType {
    VGA_NONE = 0,
    VGA_STD = 1,
    VGA_CIRRUS = 2,
    VGA_VMWARE = 3,
    VGA_XENFB = 4,
    VGA_QXL = 5,
    VGA_TCX = 6,
    VGA_CG3 = 7,
    VGA_DEVICE = 8,
    VGA_VIRTIO = 9,
    VGA_TYPE_MAX = 10,
} VGAInterfaceType;

extern int vga_interface_type;
extern bool vga_interface_created;

// How the VGA status register's retrace bits are emulated (-vga
// TYPE,retrace=dumb|precise); dumb by default.
typedef enum VGARetraceMethod {
    VGA_RETRACE_DUMB = 0,
    VGA_RETRACE_PRECISE = 1,
} VGARetraceMethod;

extern VGARetraceMethod vga_retrace_method;
