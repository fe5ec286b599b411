; Reads the time-stamp counter in a loop with port I/O between the
; readings and folds every reading into RAM, then halts. Under instruction
; counting each reading is the virtual clock at that instruction, so two
; runs agree only if they count the same instructions.
;   0x2000 sum of the readings      0x2004 readings with bit 0 set
;   0x2008 last reading (EDX:EAX)   0x2010 0x600dcafe once done
;   0x4000-0x4fff readings folded by XOR into 1024 dwords
bits 16
org 0x1000
    cli
    xor ax, ax
    mov ds, ax
    mov ss, ax
    mov sp, 0x7000
    xor esi, esi
    xor edi, edi
    mov ecx, 40000
.loop:
    rdtsc
    add esi, eax
    test al, 4
    jz .even
    inc edi
.even:
    mov ebx, ecx
    and bx, 0x3ff
    shl bx, 2
    xor [0x4000+bx], eax
    in al, 0x80
    out 0x80, al
    dec ecx
    jnz .loop
    rdtsc
    mov [0x2008], eax
    mov [0x200c], edx
    mov [0x2000], esi
    mov [0x2004], edi
    mov dword [0x2010], 0x600dcafe
.halt:
    hlt
    jmp .halt
