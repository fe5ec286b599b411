; 64-bit mode, started by the host with identity page tables (2 MiB pages
; below 1 GiB, the directory at 0x12000) and an IDT at 0x4000. The 2 MiB
; page at 0x200000 is made not present. Each case runs a straight line of
; code that changes most registers and the flags, then an access that
; faults, then code that changes them again;
; before it the same line runs up to the access and stops at UD2. The
; handlers record the registers of both (sysdiff_midfault.inc): the
; records of a pair must agree. The last cases have no pair: a string
; copy stopped before its end, a 16-byte store across the page.
bits 64
org 0x1000
%include "idt-gate.inc"
%include "sysdiff_midfault.inc"
    idt_gate64 0x4000, 14, pf_handler
    mov dword [0x4000 + 14 * 16 + 12], 0
    idt_gate64 0x4000, 6, ud_handler
    mov dword [0x4000 + 6 * 16 + 12], 0
    mov qword [rec_ptr], records
    mov rax, 0x1122334455667788
    mov [0x7c00], rax
    not rax
    mov [0x7c08], rax
    and byte [0x12008], 0xfe                  ; 0x200000-0x3fffff not present
    invlpg [0x200000]

; %1: the seed; %2: a macro that sets up the access; %3: the access.
%macro pair 3
    mov qword [resume], %%ref_done
    mov rsp, 0x8800
    seed_regs %1
    churn
    %2
    ud2
%%ref_done:
    mov qword [resume], %%done
    mov rsp, 0x8800
    seed_regs %1
    churn
    %2
    %3
    churn_after
    hlt
%%done:
%endmacro

%macro at_absent 0
    mov r11, 0x200100
%endmacro
%macro flags_only 0
    cmp rax, rbx                              ; the flags of a compare
    lea rdx, [rdx + 1]
    not rbp
    mov r11, 0x200200
%endmacro
%macro crossing8 0
    mov r11, 0x1ffffc
%endmacro
%macro crossing_store 0
    mov r11, 0x1ffffa
%endmacro
%macro crossing4 0
    mov r11, 0x1ffffe
    adc rcx, rdx
%endmacro
%macro frame_absent 0
    mov rbp, 0x200040
%endmacro
%macro pushed 0
    push rbx
    mov r11, 0x200300
%endmacro
%macro none 0
%endmacro

    pair 0, at_absent, {mov r12, [r11]}
    pair 0x5a5a5a5a, at_absent, {mov [r11 + 8], r9}
    pair 0x1357, flags_only, {add rdx, [r11]}
    pair 0x2468, crossing8, {mov rax, [r11]}
    pair 0x3579, crossing_store, {mov [r11], rbx}
    pair 0x579b, frame_absent, {leave}
    pair 0x68ac, pushed, {pop qword [r11]}
    pair 0x9bdf, at_absent, {movzx esi, word [r11 + 2]}

    ; Read-modify-write accesses of the absent page: the processor takes
    ; each as a write from its start (error code 2). The one across the
    ; page writes nothing below it.
    mov rax, 0x0102030405060708
    mov [0x1ffff8], rax
    pair 0x1a2b, at_absent, {add [r11], ecx}
    pair 0x2b3c, crossing4, {add [r11], ecx}
    pair 0x3c4d, at_absent, {inc qword [r11 + 8]}
    pair 0x4d5e, at_absent, {not byte [r11 + 3]}
    pair 0x5e6f, at_absent, {shl dword [r11 + 4], 1}
    pair 0x6f70, at_absent, {sbb [r11 + 8], rax}
    pair 0x7081, at_absent, {xadd [r11], rdx}
    pair 0x8192, at_absent, {cmpxchg [r11], rcx}
    pair 0x92a3, at_absent, {bts qword [r11], 5}
    pair 0xa3b4, at_absent, {cmpxchg8b [r11]}
    pair 0xb4c5, at_absent, {lock cmpxchg [r11], rcx}
    pair 0xc5d6, at_absent, {lock add [r11], ecx}
    pair 0xd6e7, at_absent, {lock btr qword [r11], 3}
    pair 0xe7f8, at_absent, {xchg [r11 + 16], rdi}
    mov rax, [0x1ffff8]
    mov [0x7e00], rax

    ; The same on the page present and read-only (CR0.WP set): they fault
    ; on the write check, before anything is read.
    mov rax, cr0
    bts rax, 16
    mov cr0, rax
    mov byte [0x12008], 0x81                  ; present, 2 MiB, read-only
    invlpg [0x200000]
    pair 0x468a, crossing4, {add [r11], ecx}
    pair 0x79bd, at_absent, {lock cmpxchg [r11], rcx}
    pair 0x8ace, at_absent, {xchg [r11 + 16], rdi}
    and byte [0x12008], 0xfe
    invlpg [0x200000]

    ; Whether a page-crossing store that faults writes its bytes below
    ; the page differs between hosts: clear them.
    mov qword [0x1ffff8], 0

    ; A string copy into the absent page stops at its first byte there:
    ; 8 bytes copied, RCX, RSI and RDI at that point.
    mov qword [resume], .copied
    mov rsp, 0x8800
    seed_regs 0xcde2
    churn
    mov rsi, 0x7c00
    mov rdi, 0x1ffff8
    mov ecx, 32
    cld
    rep movsb
    churn_after
    hlt
.copied:
    ; A 16-byte store across into the absent page writes nothing.
    mov qword [resume], .end
    mov rsp, 0x8800
    seed_regs 0xdef3
    churn
    mov r11, 0x1ffff4
    movdqu xmm1, [0x7c00]
    movdqu [r11], xmm1
    churn_after
    hlt
.end:
    mov qword [0x1ffff0], 0
    mov qword [0x1ffff8], 0
    mov rsp, 0x8800
    hlt

pf_handler:
    record_handler 8
ud_handler:
    record_handler 0
