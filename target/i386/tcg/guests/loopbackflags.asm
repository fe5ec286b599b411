; The loopsink pass (its compare's flags left to the ways out), then code
; past the loop that reads each arithmetic flag the compare left into a
; register of its own, and adds with the carry.
%include "loopsink.inc"
LOOPSINK_PASS {cmp rdx, r9}, {jb .pass}
    setz r11b
    sets r12b
    setp r13b
    seto r14b
    setbe r15b
    adc rbx, rdx
