; 64-bit mode, started by the host with an IDT at 0x4000: an I/O breakpoint
; on ports 0xe2-0xe3 (CR4.DE, DR1, DR7). An OUT to another port runs on; an
; OUT that touches the range is trapped after the instruction, with the
; flags of the instruction before it kept.
bits 64
org 0x1000
%include "idt-gate.inc"
    xor edx, edx
    idt_gate64 0x4000, 1, db_handler
    mov rax, cr4
    or eax, 8                           ; DE
    mov cr4, rax
    mov eax, 0xe2
    mov dr1, rax
    mov eax, 0x00600404                 ; L1, I/O, 2 bytes
    mov dr7, rax
    mov al, 0x11
    out 0xe0, al                        ; not in the range
    mov ecx, 0x7fffffff
    add ecx, 1                          ; OF, SF, AF, PF set
    mov al, 0x22
    out 0xe3, al                        ; trapped after the instruction
after_out:
    pushfq
    pop r10
    hlt
db_handler:
    mov r8, [rsp]                       ; RIP: after the OUT
    mov rbx, dr6
    and ebx, 0xf                        ; the breakpoint that matched
    iretq
