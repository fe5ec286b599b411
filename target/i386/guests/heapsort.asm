; Heap sort of 2^20 32-bit xorshift values: returns the sum of a[i] * (i + 1)
; over the sorted array, or 0 if the result is out of order.
%include "usermode-start.inc"
N equ 1 << 20
    mov esi, 2463534242
    xor ecx, ecx
.fill:
    mov eax, esi
    shl eax, 13
    xor esi, eax
    mov eax, esi
    shr eax, 17
    xor esi, eax
    mov eax, esi
    shl eax, 5
    xor esi, eax
    mov [rdi + rcx * 4], esi
    inc rcx
    cmp rcx, N
    jb .fill
    mov rcx, N / 2 - 1
.build:
    push rcx
    mov rdx, N
    call siftdown
    pop rcx
    dec rcx
    jns .build
    mov rsi, N - 1
.extract:
    mov eax, [rdi]
    mov edx, [rdi + rsi * 4]
    mov [rdi], edx
    mov [rdi + rsi * 4], eax
    xor ecx, ecx
    mov rdx, rsi
    call siftdown
    dec rsi
    jnz .extract
    xor eax, eax
    xor ecx, ecx
    xor r9d, r9d
.check:
    mov edx, [rdi + rcx * 4]
    cmp edx, r9d
    jb .bad
    mov r9d, edx
    lea r8, [rcx + 1]
    imul rdx, r8
    add rax, rdx
    inc rcx
    cmp rcx, N
    jb .check
    ret
.bad:
    xor eax, eax
    ret

; Sifts a[rcx] down the heap of rdx elements at rdi.
siftdown:
    lea r9, [rcx * 2 + 1]
    cmp r9, rdx
    jae .done
    mov r8, rcx
    mov eax, [rdi + rcx * 4]
    cmp [rdi + r9 * 4], eax
    jbe .right
    mov r8, r9
    mov eax, [rdi + r9 * 4]
.right:
    lea r10, [r9 + 1]
    cmp r10, rdx
    jae .swap
    cmp [rdi + r10 * 4], eax
    jbe .swap
    mov r8, r10
.swap:
    cmp r8, rcx
    je .done
    mov eax, [rdi + rcx * 4]
    mov r11d, [rdi + r8 * 4]
    mov [rdi + rcx * 4], r11d
    mov [rdi + r8 * 4], eax
    mov rcx, r8
    jmp siftdown
.done:
    ret
