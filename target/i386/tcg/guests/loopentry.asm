; A pass that jumps back to its own start with three accesses, each off the
; sum of two registers (loopentry.inc).
%define WRITE_BACK 0
%include "loopentry.inc"
