; The compare with R9 (16 times the passes) ends the pass (loopsink.inc).
%include "loopsink.inc"
LOOPSINK_PASS {cmp rdx, r9}, {jb .pass}
