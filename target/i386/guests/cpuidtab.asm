; Reads the CPUID leaves listed at 0x2000 (a 32-bit count, then leaf and
; subleaf pairs of 32-bit values) and stores EAX, EBX, ECX, EDX of each at
; 0x3000 + 16 * i, then hlt. Runs in real mode with CS = 0.
bits 16
org 0x1000
    xor ax, ax
    mov ds, ax
    mov bp, [0x2000]
    mov si, 0x2004
    mov di, 0x3000
.next:
    test bp, bp
    jz .done
    mov eax, [si]
    mov ecx, [si + 4]
    cpuid
    mov [di], eax
    mov [di + 4], ebx
    mov [di + 8], ecx
    mov [di + 12], edx
    add si, 8
    add di, 16
    dec bp
    jmp .next
.done:
    hlt
