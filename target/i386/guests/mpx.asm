; 64-bit mode with MPX enabled by the host (BNDCFGS with its directory at
; 0x100000, whose first entry points at a bound table at 0x200000): BNDMK,
; BNDCL and BNDCU that pass, BNDMOV to memory and between registers, BNDSTX
; and BNDLDX through the tables, then a BNDCU that fails and raises #BR.
bits 64
org 0x1000
%include "idt-gate.inc"
    idt_gate64 0x4000, 5, br_handler
    mov rax, 0x3000
    bndmk bnd0, [rax + 0xfff]           ; [0x3000, 0x3fff]
    mov rbx, 0x3800
    bndcl bnd0, rbx
    bndcu bnd0, rbx
    bndcn bnd0, [rax + 0x10]
    bndmov [0x5000], bnd0
    bndmov bnd1, bnd0
    bndmov [0x5010], bnd1
    bndstx [rax + rbx], bnd0            ; pointer value 0x3800
    bndldx bnd2, [rax + rbx]
    bndmov [0x5020], bnd2
    mov rcx, 0x1234
    bndldx bnd3, [rax + rcx]            ; another pointer value: no bounds
    bndmov [0x5030], bnd3
    mov rbx, 0x4000
failing:
    bndcu bnd0, rbx                     ; #BR
    hlt
br_handler:
    mov r8, [rsp]
    hlt
