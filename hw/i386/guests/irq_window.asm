; A 64 KiB BIOS image that checks where a pending interrupt is taken once
; an instruction lets it in. Each case sends itself an IPI (vector 0x40,
; through the local APIC) with interrupts off, so the interrupt waits, and
; then unmasks it one way:
;  - S: STI, then one instruction in its shadow;
;  - P: POPF of flags with IF set;
;  - I: IRETQ to a frame with IF set;
;  - R: SYSRET to ring 3 with IF set in R11 (back through SYSCALL, which
;    clears IF);
;  - C: a write of 0 to CR8 after STI with the task priority above the
;    vector's class;
;  - M: POPF of flags with IF set, after PASSES rounds of blocks that end
;    where an interrupt could come in (POPF keeping IF clear, MOV SS) with
;    the interrupt held behind the clear IF all along;
;  - N: as M, with an NMI to itself sent too, which comes in although IF is
;    clear; its handler sends a second one, held (NMIs blocked) through
;    PASSES such blocks until the handler's IRETQ. The case's count is 1
;    only with both NMIs taken, never one inside the other.
; The instruction where the interrupt must have been taken (right after the
; shadow, right after POPF and the CR8 write, the first one at IRETQ's and
; SYSRET's target)
; reads the count of interrupts taken; the case reports how many came
; between the IPI and that read (1 each).
; First ROUNDS rounds of all five with nothing pending, which must keep
; their state (and leave the cases' blocks translated, so that the checked
; runs find them without a trip through the execution loop): the low byte
; of the sum of the rounds' counters (ROUNDS * 5).
; The report goes to the debug console (port 0x402): "L", the low byte of
; ROUNDS * 5, "S", 1, "P", 1, "I", 1, "R", 1, "C", 1, "M", 1, "N", 1,
; "E".
BITS 16
ORG 0

BASE    equ 0xF0000
%define L(x) (BASE + (x))
IDT     equ 0x1000
GDT     equ 0x800
TSS     equ 0x700
PML4    equ 0x10000
COUNT   equ 0x500
NMI_COUNT equ 0x504
NMI_IN  equ 0x508                       ; set while the NMI handler runs
NMI_BAD equ 0x509                       ; set by an NMI inside the handler
PASSES  equ 1000
LAPIC   equ 0xFEE00000
ROUNDS  equ 300
KSTACK  equ 0x7000
ISTACK  equ 0x6000

PAGE_BITS equ 7
EFER_BITS equ 0x101
%include "long_mode.inc"

BITS 64
lm64:
    mov ax, 0x10
    mov ds, ax
    mov es, ax
    mov ss, ax
    mov rsp, KSTACK
    ; The descriptor table in RAM, with a TSS whose ring 0 stack takes the
    ; interrupts of ring 3.
    mov esi, L(gdt)
    mov edi, GDT
    mov ecx, gdt_end - gdt
    rep movsb
    mov edi, TSS
    xor eax, eax
    mov ecx, 0x68
    rep stosb
    mov qword [TSS + 4], ISTACK
    mov eax, TSS
    mov word [GDT + 0x38 + 2], ax
    shr eax, 16
    mov byte [GDT + 0x38 + 4], al
    lgdt [L(ram_gdt_ptr)]
    mov ax, 0x38
    ltr ax
    xor eax, eax
    mov [COUNT], eax
    mov [NMI_COUNT], eax
    mov [NMI_IN], eax
    mov edi, IDT
    mov ecx, 1024
    rep stosd
    mov eax, L(on_ipi)
    mov ebx, 0x40
    call set_gate
    mov eax, L(on_nmi)
    mov ebx, 2
    call set_gate
    mov eax, L(on_spurious)
    mov ebx, 0xFF
    call set_gate
    lidt [L(idt_ptr)]
    ; Every PIC line masked.
    mov al, 0xFF
    out 0x21, al
    out 0xA1, al
    ; The local APIC on, everything let in.
    mov r8d, LAPIC
    mov dword [r8 + 0xF0], 0x1FF
    mov dword [r8 + 0x80], 0
    ; SYSCALL to ring 0 at `from_user` with IF cleared, SYSRET to the
    ; ring 3 selectors 0x28 and 0x30.
    mov ecx, 0xC0000081
    xor eax, eax
    mov edx, (0x20 << 16) | 0x18
    wrmsr
    mov ecx, 0xC0000082
    mov eax, L(from_user)
    xor edx, edx
    wrmsr
    mov ecx, 0xC0000084
    mov eax, 0x200
    xor edx, edx
    wrmsr

    ; The five ways with nothing pending first (their blocks are then
    ; translated and found by the lookups): R13 counts the cases that ran.
    xor r12d, r12d
    xor r13d, r13d
    mov r14d, ROUNDS
.round:
    call case_sti
    add r13d, ebx
    call case_popf
    add r13d, ebx
    call case_iret
    add r13d, ebx
    call case_sysret
    add r13d, ebx
    call case_cr8
    add r13d, ebx
    dec r14d
    jnz .round
    mov dx, 0x402
    mov al, 'L'
    out dx, al
    mov eax, r13d
    out dx, al
    mov r12d, 1
    mov al, 'S'
    out dx, al
    call case_sti
    call report
    mov al, 'P'
    out dx, al
    call case_popf
    call report
    mov al, 'I'
    out dx, al
    call case_iret
    call report
    mov al, 'R'
    out dx, al
    call case_sysret
    call report
    mov al, 'C'
    out dx, al
    call case_cr8
    call report
    mov al, 'M'
    out dx, al
    call case_masked
    call report
    mov al, 'N'
    out dx, al
    call case_nmi
    call report

    mov dx, 0x402
    mov al, 'E'
    out dx, al
.idle:
    cli
    hlt
    jmp .idle

; Reports BL, the interrupts between the IPI and the read.
report:
    mov dx, 0x402
    mov al, bl
    out dx, al
    ret

; With R12 set, the interrupt is made pending with interrupts off; ESI and
; R9D get the count before. Without, ESI is the count minus one, so that
; each case leaves EBX at 1.
pend:
    cli
    mov esi, [COUNT]
    mov r9d, esi
    test r12d, r12d
    jz .none
    mov dword [r8 + 0x300], 0x00044040  ; fixed, to itself, vector 0x40
    ; Still not taken: interrupts are off.
    cmp esi, [COUNT]
    jne .early
    ret
.none:
    dec esi
    ret
.early:
    mov dx, 0x402
    mov al, '!'
    out dx, al
    ret

case_sti:
    call pend
    sti
    mov edi, [COUNT]            ; in the shadow: no interrupt before it
    mov ebx, [COUNT]
    sub ebx, esi
    cmp edi, r9d
    je .shadow_kept
    mov ebx, '!'
.shadow_kept:
    cli
    ret

case_popf:
    call pend
    push 0x202
    popfq
    mov ebx, [COUNT]
    sub ebx, esi
    cli
    ret

case_iret:
    call pend
    mov rax, rsp
    push 0x10
    push rax
    push 0x202
    push 0x18
    mov eax, L(.after)
    push rax
    iretq
.after:
    mov ebx, [COUNT]
    sub ebx, esi
    cli
    ret

case_cr8:
    call pend
    mov eax, 5                  ; above vector 0x40's class 4
    mov cr8, rax
    sti
    nop
    nop
    xor eax, eax
    mov cr8, rax
    mov ebx, [COUNT]
    sub ebx, esi
    cli
    ret

; PASSES blocks that each end where an interrupt could come in, none let in.
held_passes:
    mov ecx, PASSES
.pass:
    push 2
    popfq
    mov ax, ss
    mov ss, ax
    dec ecx
    jnz .pass
    ret

; M and N: EBX is the count the POPF let in (1), '!' if the interrupt came
; in before it or the NMIs are not R11D (taken one after the other).
case_masked:
    call pend
    xor r11d, r11d
    jmp held_then_popf

case_nmi:
    call pend
    mov dword [r8 + 0x300], 0x00044400  ; an NMI to itself
    mov r11d, 2

held_then_popf:
    call held_passes
    mov edi, [COUNT]            ; still waiting behind the clear IF
    mov r10d, [NMI_COUNT]
    push 0x202
    popfq
    mov ebx, [COUNT]
    sub ebx, esi
    cli
    cmp edi, r9d
    jne .wrong
    cmp r10d, r11d
    jne .wrong
    cmp byte [NMI_BAD], 0
    je .right
.wrong:
    mov ebx, '!'
.right:
    ret

case_sysret:
    call pend
    mov r15, rsp
    mov ecx, L(in_user)
    mov r11d, 0x202
    o64 sysret
from_user:
    ; Ring 0 again, interrupts off (SYSCALL's mask), on the user's stack.
    mov rsp, r15
    mov ax, 0x10
    mov ss, ax
    ret

in_user:
    mov ebx, [COUNT]
    sub ebx, esi
    syscall

on_ipi:
    inc dword [COUNT]
    mov dword [r8 + 0xB0], 0
    iretq

on_nmi:
    push rax
    push rcx
    cmp byte [NMI_IN], 0
    je .alone
    mov byte [NMI_BAD], 1
.alone:
    mov byte [NMI_IN], 1
    inc dword [NMI_COUNT]
    cmp dword [NMI_COUNT], 1
    jne .leave
    mov dword [r8 + 0x300], 0x00044400  ; the second, held until IRETQ
    call held_passes
.leave:
    mov byte [NMI_IN], 0
    pop rcx
    pop rax
    iretq

on_spurious:
    iretq

; Flat code and data for rings 0 and 3, and the TSS (its base filled in
; RAM), marked accessed: the table is first loaded from ROM.
align 8
gdt:
    dq 0
    dq 0x00CF9B000000FFFF       ; 0x08 32-bit code
    dq 0x00CF93000000FFFF       ; 0x10 data
    dq 0x00AF9B000000FFFF       ; 0x18 64-bit code
    dq 0x00CF93000000FFFF       ; 0x20 data (SYSCALL's stack selector)
    dq 0x00CFF3000000FFFF       ; 0x28 ring 3 data
    dq 0x00AFFB000000FFFF       ; 0x30 ring 3 64-bit code
    dq 0x0000890000000067       ; 0x38 TSS, 64-bit, available
    dq 0
gdt_end:
gdt_ptr:
    dw gdt_end - gdt - 1
    dd L(gdt)
ram_gdt_ptr:
    dw gdt_end - gdt - 1
    dq GDT
idt_ptr:
    dw 256 * 16 - 1
    dq IDT

    times 0xfff0 - ($ - $$) db 0
BITS 16
reset_vector:
    jmp 0xf000:start
    times 0x10000 - ($ - $$) db 0
