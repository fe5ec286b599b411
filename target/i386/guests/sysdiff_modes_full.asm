; The whole mode-switch program (see sysdiff_modes.inc).
%define FULL 1
%include "sysdiff_modes.inc"
