; A 64 KiB BIOS image that reports the processor state a reset leaves, once
; after power-on and once after a reset it asks for itself. Each report goes
; to the debug console (port 0x402) as a letter ('A' after power-on, 'B'
; after the reset) followed by the little-endian values:
;   8 bytes each: MSRs 0x2FF (MTRR default type), 0x200 and 0x201 (the
;                 first variable range), 0x250 (the first fixed range),
;                 0x1A0 (MISC_ENABLE)
;   2 bytes       x87 control word
;   10 bytes      1/3 computed by the x87 unit (extended precision)
;   4 bytes each: MXCSR; 1/3 by divss; qNaN 0x7FC00001 + qNaN 0x7FC00002
;                 by addss; 0/0 by divss
; Between the two the guest programs the MTRRs and turns both rounding
; controls to round-toward-zero; a reset must undo all of it. RAM at 0x500
; tells the runs apart (RAM survives the reset); 'E' ends the second.
BITS 16
ORG 0

MARK equ 0x500
TEMP equ 0x510

start:
    cli
    xor ax, ax
    mov ss, ax
    mov sp, 0x7000
    mov es, ax
    mov ax, cs
    mov ds, ax
    mov dx, 0x402
    cmp dword [es:MARK], 'RSET'
    je .second
    mov al, 'A'
    out dx, al
    call report
    ; Everything the reset must undo.
    mov dword [es:MARK], 'RSET'
    mov ecx, 0x2ff
    mov eax, 0xc06
    xor edx, edx
    wrmsr
    mov ecx, 0x200
    mov eax, 0x6
    wrmsr
    mov ecx, 0x201
    mov eax, 0x800
    wrmsr
    mov ecx, 0x250
    mov eax, 0x06060606
    mov edx, eax
    wrmsr
    fldcw [cw_rz]
    ldmxcsr [mxcsr_rz]
    ; Port 92 bit 0: a reset of the machine.
    in al, 0x92
    or al, 1
    out 0x92, al
.wait:
    hlt
    jmp .wait

.second:
    mov al, 'B'
    out dx, al
    call report
    mov dx, 0x402
    mov al, 'E'
    out dx, al
.halt:
    hlt
    jmp .halt

; ECX: the MSR to send.
send_msr:
    rdmsr
    call send_eax
    mov eax, edx
    call send_eax
    ret

send_eax:
    push dx
    mov dx, 0x402
    mov cx, 4
.next:
    out dx, al
    shr eax, 8
    loop .next
    pop dx
    ret

; Sends CX bytes from ES:SI.
send_bytes:
    push dx
    mov dx, 0x402
.next:
    mov al, [es:si]
    out dx, al
    inc si
    loop .next
    pop dx
    ret

report:
    mov ecx, 0x2ff
    call send_msr
    mov ecx, 0x200
    call send_msr
    mov ecx, 0x201
    call send_msr
    mov ecx, 0x250
    call send_msr
    mov ecx, 0x1a0
    call send_msr

    fnstcw [es:TEMP]
    mov si, TEMP
    mov cx, 2
    call send_bytes
    fld1
    fld dword [three]
    fdivp st1, st0
    fstp tword [es:TEMP]
    mov si, TEMP
    mov cx, 10
    call send_bytes

    ; SSE needs CR4.OSFXSR.
    mov eax, cr4
    or eax, 0x200
    mov cr4, eax
    stmxcsr [es:TEMP]
    mov eax, [es:TEMP]
    call send_eax
    movss xmm0, [one]
    divss xmm0, [three]
    movd eax, xmm0
    call send_eax
    movss xmm1, [qnan_a]
    addss xmm1, [qnan_b]
    movd eax, xmm1
    call send_eax
    xorps xmm2, xmm2
    divss xmm2, xmm2
    movd eax, xmm2
    call send_eax
    ret

align 4
one: dd 1.0
three: dd 3.0
qnan_a: dd 0x7fc00001
qnan_b: dd 0x7fc00002
mxcsr_rz: dd 0x7f80
cw_rz: dw 0x0f7f

    times 0xfff0 - ($ - $$) db 0
reset_vector:
    jmp 0xf000:start
    times 0x10000 - ($ - $$) db 0
