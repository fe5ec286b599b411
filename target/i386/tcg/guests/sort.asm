; Fills N doublewords from a linear congruential generator, sorts them by
; insertion and leaves RAX = sum of a[i] * i.
bits 64
ARR equ 0x40060000
N equ 3000
    mov rbx, ARR
    mov eax, 12345
    xor ecx, ecx
fill:
    imul eax, eax, 1103515245
    add eax, 12345
    mov [rbx + rcx * 4], eax
    inc ecx
    cmp ecx, N
    jb fill
    mov ecx, 1
isort:
    cmp ecx, N
    jae done
    mov edx, [rbx + rcx * 4]
    mov r8d, ecx
.scan:
    test r8d, r8d
    jz .insert
    mov r9d, [rbx + r8 * 4 - 4]
    cmp r9d, edx
    jbe .insert
    mov [rbx + r8 * 4], r9d
    dec r8d
    jmp .scan
.insert:
    mov [rbx + r8 * 4], edx
    inc ecx
    jmp isort
done:
    xor eax, eax
    xor ecx, ecx
.sum:
    mov edx, [rbx + rcx * 4]
    imul rdx, rcx
    add rax, rdx
    inc ecx
    cmp ecx, N
    jb .sum
    ud2
