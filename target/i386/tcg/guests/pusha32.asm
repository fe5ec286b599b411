; PUSHA and POPA in 32-bit protected mode; EAX = the registers restored
; by POPA as decimal digits plus 10^7 times the stack pointer PUSHA saved,
; relative to the final one.
bits 32
    mov eax, 1
    mov ecx, 2
    mov edx, 3
    mov ebx, 4
    mov ebp, 5
    mov esi, 6
    mov edi, 7
    pusha
    mov eax, [esp + 12]
    sub eax, esp
    mov [0x40030000], eax
    xor eax, eax
    xor ecx, ecx
    xor edx, edx
    xor ebx, ebx
    xor ebp, ebp
    xor esi, esi
    xor edi, edi
    popa
    imul ecx, ecx, 10
    imul edx, edx, 100
    imul ebx, ebx, 1000
    imul ebp, ebp, 10000
    imul esi, esi, 100000
    imul edi, edi, 1000000
    add eax, ecx
    add eax, edx
    add eax, ebx
    add eax, ebp
    add eax, esi
    add eax, edi
    imul ecx, [0x40030000], 10000000
    add eax, ecx
    ud2
