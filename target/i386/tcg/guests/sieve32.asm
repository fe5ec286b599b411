; The sieve in 32-bit protected mode (flat segments); EAX = count.
bits 32
ARR equ 0x40020000
N equ 200000
    mov ebx, ARR
    mov edi, ebx
    mov ecx, N
    mov al, 1
    rep stosb
    mov byte [ebx], 0
    mov byte [ebx + 1], 0
    mov esi, 2
outer:
    mov eax, esi
    imul eax, esi
    cmp eax, N
    jae count
    cmp byte [ebx + esi], 0
    je next
inner:
    mov byte [ebx + eax], 0
    add eax, esi
    cmp eax, N
    jb inner
next:
    inc esi
    jmp outer
count:
    xor eax, eax
    xor ecx, ecx
sum:
    movzx edx, byte [ebx + ecx]
    add eax, edx
    inc ecx
    cmp ecx, N
    jb sum
    ud2
