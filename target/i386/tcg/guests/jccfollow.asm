; A branch-converting filter's byte scan, as a compressed kernel's
; decompressor runs it: RSI = the buffer, RCX = its length, EDI = its
; position in the stream, RBX = where each byte's mark goes, R12 sums the
; conversions. A byte that is not a call or jump opcode (E8, E9) branches
; far forward to the step, which marks it and branches back to the scan's
; start; at a call or jump the 32-bit offset after it is made absolute and
; the scan goes on after it. The byte's load faults where the buffer
; reaches past the end of memory, the mark's store where the marks do.
bits 64
.scan:
    movzx edx, byte [rsi + rax]
    lea r8, [rax + 1]
    and edx, 0xfe
    cmp dl, 0xe8
    jne .next
    mov edx, [rsi + rax + 1]
    lea r8, [rax + 5]
    add edx, edi
    add edx, eax
    mov [rsi + rax + 1], edx
    imul r12, r12, 31
    add r12, rdx
    ror r12, 7
    xor r12, rax
    imul r12, r12, 17
    add r12, rdi
    rol r12, 11
    xor r12, rcx
    imul r12, r12, 13
    add r12, rsi
    ror r12, 3
    imul r12, r12, 7
    add r12, rbx
    mov edx, 0xe8
.next:
    mov rax, r8
    mov [rbx + rax - 1], dl
    cmp r8, rcx
    jb .scan
