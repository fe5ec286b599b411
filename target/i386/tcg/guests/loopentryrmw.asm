; loopentry's pass with the sum also written back over the 8 bytes it
; loaded: that store takes the 8-byte load's TLB entry instead of a lookup
; of its own (loopentry.inc).
%define WRITE_BACK 1
%include "loopentry.inc"
