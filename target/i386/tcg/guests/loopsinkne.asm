; The pass jumps back while the compare with R9 finds its operands unequal
; (loopsink.inc).
%include "loopsink.inc"
LOOPSINK_PASS {cmp rdx, r9}, {jne .pass}
