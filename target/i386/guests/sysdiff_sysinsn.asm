; The system-instruction program without the segment checks (see
; sysdiff_sysinsn.inc).
%define FULL 0
%include "sysdiff_sysinsn.inc"
