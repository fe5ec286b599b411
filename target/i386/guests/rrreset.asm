; Takes exceptions and software interrupts through the vector table while
; reading the time-stamp counter, until the machine is reset from outside;
; RAM survives the reset, so what the first boot left behind depends on
; the instruction at which the reset came. The second boot reads the
; counter a while longer, then halts.
;   0x2010 0x600dcafe once done     0x2020 boots seen
;   0x2024 0x5a5a5a5a once the first boot has made 100 passes
;   0x2028 last reading             0x202c loop passes
;   0x2030 divide errors taken      0x2034 INT 30h taken
;   0x2038 sum of readings in the second boot
bits 16
org 0x1000
    cli
    xor ax, ax
    mov ds, ax
    mov ss, ax
    mov sp, 0x7000
    mov word [0*4], divide_error
    mov word [0*4+2], 0
    mov word [0x30*4], int30
    mov word [0x30*4+2], 0
    inc dword [0x2020]
    cmp dword [0x2020], 2
    jae second
first:
    rdtsc
    mov [0x2028], eax
    inc dword [0x202c]
    cmp dword [0x202c], 100
    jne .taken
    mov dword [0x2024], 0x5a5a5a5a
.taken:
    int 0x30
    xor dx, dx
    mov ax, 1
    xor bx, bx
    div bx
    jmp first

second:
    xor esi, esi
    mov ecx, 5000
.loop:
    rdtsc
    add esi, eax
    int 0x30
    dec ecx
    jnz .loop
    mov [0x2038], esi
    mov dword [0x2010], 0x600dcafe
.halt:
    hlt
    jmp .halt

; The divide error returns to the faulting DIV BX (two bytes): skip it.
divide_error:
    push bp
    mov bp, sp
    add word [bp+2], 2
    pop bp
    inc dword [0x2030]
    iret

int30:
    inc dword [0x2034]
    iret
