; The mode-switch program without a 32-bit interrupt gate and without a
; system call (see sysdiff_modes.inc).
%define FULL 0
%include "sysdiff_modes.inc"
