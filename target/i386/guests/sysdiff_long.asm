; 64-bit mode, started by the host with identity page tables (2 MiB pages
; below 1 GiB, nothing above) and an IDT at 0x4000: installs the page-fault
; gate, computes, then reads an address above 1 GiB. The handler takes the
; error code off the stack and halts.
bits 64
org 0x1000
%include "idt-gate.inc"
    idt_gate64 0x4000, 14, pf_handler
    mov dword [0x4000 + 14 * 16 + 12], 0
    mov rbx, 0x0123456789abcdef
    mov rcx, rbx
    ror rcx, 13
    xor rcx, rbx
    mov rdx, 0x7fffffffffffffff
    add rdx, 1                                ; signed overflow
    mov r8, 0xfffffffff
    mul r8
    mov r9, rax
    mov r10, rdx
    mov [0x5000], rcx
    mov r11, 0x40001234
    mov qword [r11], r9                       ; page fault: write, not present
    hlt
pf_handler:
    pop r12                                   ; error code
    mov r13, [rsp]                            ; the saved RIP
    mov r14, [rsp + 8]                        ; the saved CS
    mov r15, [rsp + 24]                       ; the saved RSP
    hlt
