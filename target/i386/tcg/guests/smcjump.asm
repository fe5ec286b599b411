; Indirect calls through a table to handlers on a page of their own, whose
; code the program rewrites between rounds: the blocks and jump-cache
; entries of the old code must not run again. Then a store into the next
; instruction of the running block. RAX = a checksum of every result.
bits 64
    lea rbx, [rel table]
    lea rax, [rel h0]
    mov [rbx], rax
    lea rax, [rel h1]
    mov [rbx + 8], rax
    xor r15, r15
    xor r14d, r14d
round:
    mov ecx, 100
.call:
    mov edx, ecx
    and edx, 1
    call [rbx + rdx * 8]
    add r15, rax
    rol r15, 7
    ror r15w, 3
    dec ecx
    jnz .call
    ; New immediates for both handlers: round * 0x1111 + 1 and + 2.
    imul eax, r14d, 0x1111
    lea esi, [rax + 1]
    mov [rel h0 + 1], esi
    lea esi, [rax + 2]
    mov [rel h1 + 1], esi
    inc r14d
    cmp r14d, 5
    jb round
    ; The store rewrites the immediate of the instruction right after it.
    mov dword [rel patch + 1], 0x12345678
patch:
    mov eax, 0
    add r15, rax
    mov rax, r15
    ud2

align 4096
h0:
    mov eax, 0x100
    ret
h1:
    mov eax, 0x200
    ret

align 4096
table:
    dq 0, 0
