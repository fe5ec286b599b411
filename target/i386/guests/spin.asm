; Loops forever; only a cancel ends the run.
bits 16
org 0x1000
.l: jmp .l
