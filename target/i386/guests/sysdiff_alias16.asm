; Real mode, then 32-bit protected mode: one piece of linear code reached
; through code segments of different bases, by far calls, as 16-bit code
; in real mode (three CS:IP pairs for the same linear address), as 32-bit
; code through two flat segments based 0 and 0x1000, and as 16-bit code
; through a protected-mode segment based at the code. Each routine pushes
; its return address with a near call, pops it (an offset within the
; segment it runs in), jumps and returns far.
; Results: pairs of quadwords from LOG, what the program saw and what it
; should have seen; [COUNT] the number of pairs.
bits 16
org 0x1000
%include "idt-gate.inc"

COUNT   equ 0x5000
LOG     equ 0x5100
R16     equ 0x3000              ; linear address of the 16-bit routine
R32     equ 0x3100              ; and of the 32-bit one

; seen16 REG, VALUE: a pair of the 16-bit REG and VALUE at DI.
%macro pair16 2
    movzx eax, %1
    mov [di], eax
    mov dword [di + 4], 0
    mov dword [di + 8], %2
    mov dword [di + 12], 0
    add di, 16
%endmacro

; A far call to the 16-bit routine through SEG:OFF, twice (the second run
; finds the blocks of the first).
%macro far16 2
    call %1:%2
    pair16 ax, (R16 + OFF16(r16.here)) - %1 * 16
    pair16 bx, %1
    call %1:%2
    pair16 ax, (R16 + OFF16(r16.here)) - %1 * 16
%endmacro
%define OFF16(x) ((x) - r16)
%define OFF32(x) ((x) - r32)

start:
    xor edx, edx                ; the hypervisor starts with a signature
    xor ax, ax
    mov ds, ax
    mov es, ax
    mov di, LOG
    far16 0x0300, 0
    far16 0x0200, 0x1000
    far16 0x0100, 0x2000
    far16 0x0300, 0
    enter_protected_mode idtr32, pm32

bits 32
pm32:
    mov ax, 0x10
    mov ds, ax
    mov es, ax
    mov ss, ax
    movzx edi, di
    ; The 32-bit routine through the segment based 0, then the one based
    ; 0x1000, twice each.
%assign round 0
%rep 2
    call 0x08:R32
    mov [edi], eax
    mov dword [edi + 8], R32 + OFF32(r32.here)
    add edi, 16
    call 0x18:R32 - 0x1000
    mov [edi], eax
    mov dword [edi + 8], R32 + OFF32(r32.here) - 0x1000
    add edi, 16
    mov [edi], ebx
    mov dword [edi + 8], 0x18
    add edi, 16
    ; The 16-bit routine through a 16-bit segment based 0x2000.
    call word 0x20:R16 - 0x2000
    movzx eax, ax
    mov [edi], eax
    mov dword [edi + 8], R16 + OFF16(r16.here) - 0x2000
    add edi, 16
%assign round round + 1
%endrep
    mov eax, edi
    sub eax, LOG
    shr eax, 4                  ; AF undefined
    mov [COUNT], eax
    hlt

align 8
gdt:
    dq 0
    dq 0x00cf9b000000ffff       ; 0x08: 32-bit code, base 0
    dq 0x00cf93000000ffff       ; 0x10: data, base 0
    dq 0x00cf9b001000ffff       ; 0x18: 32-bit code, base 0x1000
    dq 0x00009b002000ffff       ; 0x20: 16-bit code, base 0x2000, 64 KiB
gdt_end:
    gdtr_and_idtr32 idtr32, 0

    times R16 - 0x1000 - ($ - $$) db 0
bits 16
r16:
    call .here
.here:
    pop ax
    mov bx, cs
    jmp short .out
    hlt
.out:
    retf

    times R32 - 0x1000 - ($ - $$) db 0
bits 32
r32:
    call .here
.here:
    pop eax
    mov bx, cs
    movzx ebx, bx
    jmp short .out
    hlt
.out:
    retf
