; The compare with a constant ends the pass: 24 passes (loopsink.inc).
%include "loopsink.inc"
LOOPSINK_PASS {cmp rdx, 16 * 24}, {jb .pass}
