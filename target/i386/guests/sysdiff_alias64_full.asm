; The aliased code page program with the software interrupt and SYSCALL
; and SYSRET (see sysdiff_alias64.inc).
%define FULL 1
%include "sysdiff_alias64.inc"
