; The whole system-instruction program (see sysdiff_sysinsn.inc).
%define FULL 1
%include "sysdiff_sysinsn.inc"
