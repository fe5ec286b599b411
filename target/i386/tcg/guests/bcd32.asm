; Decimal adjustments in 32-bit protected mode: packed BCD addition and
; subtraction with DAA and DAS, unpacked with AAA and AAS, AAM and AAD, and
; SALC; the results land in BX, CX, DX, SI, DI, BP and are folded into EAX.
bits 32
    mov al, 0x34
    add al, 0x78
    daa
    mov bl, al
    mov al, 0x12
    adc al, 0x56
    daa
    mov bh, al
    mov al, bl
    sub al, 0x78
    das
    mov cl, al
    mov al, bh
    sbb al, 0x56
    das
    mov ch, al
    mov ax, 9
    add al, 5
    aaa
    mov dx, ax
    sub al, 5
    aas
    mov si, ax
    mov ax, 73
    aam
    mov di, ax
    aad
    mov bp, ax
    stc
    salc
    movzx eax, al
    shl eax, 24
    movzx ebx, bx
    shl ebx, 16
    movzx ecx, cx
    or ebx, ecx
    xor eax, ebx
    movzx edx, dx
    shl edx, 20
    xor eax, edx
    movzx esi, si
    shl esi, 8
    xor eax, esi
    movzx edi, di
    shl edi, 4
    xor eax, edi
    movzx ebp, bp
    xor eax, ebp
    ud2
