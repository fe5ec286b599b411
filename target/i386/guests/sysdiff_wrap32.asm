; 32-bit protected mode with PAE paging, started by the host: the last
; linear page (0xfffff000) is mapped onto the RAM page at 0x200000, the
; first one stays the identity. Accesses that cross the top of the linear
; address space continue at linear 0: a dword store and load at
; 0xfffffffe (also after INVLPG of linear 0 moved it), a word at
; 0xffffffff, 16 bytes at 0xfffffff8 and an instruction that starts at
; 0xfffffffe. The results are
; at 0x3000 to 0x3027.
bits 32
org 0x1000
    xor edx, edx                            ; the hypervisor starts with a signature
    mov dword [0x20018], 0x24001            ; PDPTE 3: the directory at 0x24000
    mov dword [0x20018 + 4], 0
    mov dword [0x24000 + 511 * 8], 0x25003  ; its last table at 0x25000
    mov dword [0x25000 + 511 * 8], 0x200003 ; its last page: RAM 0x200000
    mov eax, cr3                            ; reload the PDPTEs
    mov cr3, eax
    mov eax, cr4
    or eax, 1 << 9                          ; OSFXSR, for the 16-byte moves
    mov cr4, eax

    mov dword [0xfffffffe], 0x44332211      ; 11 22 at 0x200ffe, 33 44 at 0
    movzx eax, word [0x200ffe]
    mov [0x3008], eax                       ; 0x2211
    movzx eax, word [0x0]
    mov [0x300c], eax                       ; 0x4433
    mov dword [0x22000], 0x201003           ; linear 0 now at RAM 0x201000
    invlpg [0x0]
    mov dword [0xfffffffe], 0x88776655      ; 77 88 at 0x201000
    mov dword [0x22000], 0x3                ; linear 0 back at RAM 0
    invlpg [0x0]
    mov word [0x200ffe], 0xbbaa
    mov word [0x0], 0xddcc
    mov eax, [0xfffffffe]                   ; 0xddccbbaa
    mov [0x3000], eax

    mov word [0xffffffff], 0x6655           ; 55 at 0x200fff, 66 at 0
    movzx eax, byte [0x0]
    mov [0x3020], eax                       ; 0x66
    mov byte [0x0], 0x77
    movzx eax, word [0xffffffff]
    mov [0x3004], eax                       ; 0x7755

    mov dword [0x3100], 0x03020100
    mov dword [0x3104], 0x07060504
    mov dword [0x3108], 0x0b0a0908
    mov dword [0x310c], 0x0f0e0d0c
    movdqu xmm0, [0x3100]
    movdqu [0xfffffff8], xmm0               ; 00..07 at 0x200ff8, 08..0f at 0
    mov dword [0x4], 0x1b1a1918
    movdqu xmm1, [0xfffffff8]
    movdqu [0x3010], xmm1

    ; An instruction across 4 GiB: mov esi, 0x12345678 at 0xfffffffe, then
    ; a jump back here at linear 3.
    mov byte [0x200ffe], 0xbe
    mov byte [0x200fff], 0x78
    mov dword [0x0], 0xe9123456
    mov dword [0x4], back - 8
    jmp 0xfffffffe
back:
    mov [0x3024], esi
    hlt
