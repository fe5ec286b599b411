; 32-bit protected mode with PAE paging, started by the host: the page at
; 0x300000 is read-only. Instructions that read their memory operand, change
; some of the flags and then fault on the write back (rotates through carry,
; bit tests, rotates by CL and by a constant, ARPL), each after an ADD that
; leaves known flags. The page-fault handler records the EFLAGS image the
; fault pushed (the flags before the faulting instruction) at EDI and
; resumes at EBP.
bits 32
org 0x1000
%include "idt-gate.inc"
    idt_gate32 0x4000, 14, pf_handler
    mov edi, 0x5000
    mov ecx, 5
%macro producer 0
    mov edx, -1
    add edx, 2                                ; 1 with a carry out: CF AF
%endmacro
    mov ebp, .c2
    producer
    rcl dword [0x300010], 1
.c2:
    mov ebp, .c3
    mov eax, 3
    producer
    bts dword [0x300010], eax
.c3:
    mov ebp, .c4
    producer
    rol dword [0x300010], cl
.c4:
    mov ebp, .c5
    producer
    ror dword [0x300010], 3
.c5:
    mov ebp, .c6
    producer
    rcr word [0x300010], cl
.c6:
    mov ebp, .c7
    producer
    btc dword [0x300010], 7
.c7:
    mov ebp, .c8
    mov eax, 3
    producer
    arpl [0x300010], ax
.c8:
    mov ebp, .done
    producer
    rol byte [0x300010], 1
.done:
    hlt
pf_handler:
    add esp, 4                                ; error code
    mov eax, [esp + 8]                        ; the EFLAGS image
    mov [edi], eax
    add edi, 4
    mov [esp], ebp
    iretd
