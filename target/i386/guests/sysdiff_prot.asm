; 32-bit protected mode with PAE paging (4 KiB pages), started by the host: the page at
; 0x300000 is read-only and CR0.WP is set. Installs the page-fault gate in
; the IDT at 0x4000, computes, then writes to the read-only page; the
; handler takes the error code off the stack and halts.
bits 32
org 0x1000
%include "idt-gate.inc"
    idt_gate32 0x4000, 14, pf_handler
    mov ebx, 0x89abcdef
    mov ecx, ebx
    rol ecx, 7
    sub ecx, 0x1000
    mov edx, 17
    imul edx, ecx
    mov [0x5000], edx
    mov eax, [0x300010]                       ; reading the page is allowed
    add eax, 0x7fffffff                       ; flags fully defined
    mov [0x300010], edx                       ; page fault: write, present
    hlt
pf_handler:
    pop esi                                   ; error code
    mov edi, [esp]                            ; the saved EIP
    mov ebp, [esp + 4]                        ; the saved CS
    hlt
