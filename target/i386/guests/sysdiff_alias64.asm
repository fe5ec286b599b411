; The aliased code page program without the software interrupt and the
; system calls (see sysdiff_alias64.inc).
%define FULL 0
%include "sysdiff_alias64.inc"
