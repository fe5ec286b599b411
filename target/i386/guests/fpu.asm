; Pushes 1.0 on the x87 stack, then hlt; nothing else is touched (64-bit).
bits 64
org 0x1000
    fld1
    hlt
