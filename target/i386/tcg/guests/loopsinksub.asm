; The count down in RDI (the passes) ends the pass (loopsink.inc).
%include "loopsink.inc"
LOOPSINK_PASS {sub rdi, 1}, {jnz .pass}
