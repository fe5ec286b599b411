; A range decoder's bit-tree decodes, as a compressed kernel's decompressor
; runs them: RAX = the decoder (range at +0, code at +4, the input's
; position at +8, its base at +16), R9 = the probabilities, R10D = the
; tree's end (1 << bits), R11D = 2048, R12 = where each symbol goes, R13 =
; the symbols. Each bit's pass starts with the normalisation, skipped by a
; short forward branch while the range is at least 2^24 (a bad input base
; faults inside the skipped part); the probability's load right after both
; ways meet faults where the tree reaches past the end of memory. A 0 bit
; branches back to .zero, whose pass then runs the next bit and jumps back
; to its own start while the bits stay 0; a 1 bit goes on and jumps back
; to .top while they stay 1. R14 sums the normalisations and symbols: read
; at the pass's start, written first thing in the skipped part (after
; accesses that do not need it) and again after the meeting point.
bits 64
    mov edi, 1
    jmp .top
.zero:
    mov [rax], esi
    movzx esi, word [r8]
    mov ecx, r11d
    sub ecx, esi
    mov edx, esi
    sar ecx, 5
    add edx, ecx
    mov [r8], dx
    cmp edi, r10d
    jae .done
.top:
    lea r15, [r14 + 1]
    mov edx, edi
    lea r8, [r9 + rdx * 2]
    mov edx, [rax + 4]
    mov ecx, [rax]
    cmp ecx, 0xffffff
    ja .skip
    mov r14, r15
    mov edx, ecx
    mov edx, [rax + 4]
    mov rsi, [rax + 8]
    mov rbx, [rax + 16]
    shl ecx, 8
    shl edx, 8
    mov [rax], ecx
    lea rbp, [rsi + 1]
    mov [rax + 8], rbp
    movzx esi, byte [rbx + rsi]
    add edx, esi
    mov [rax + 4], edx
.skip:
    movzx ebx, word [r8]
    add r14, rdi
    mov esi, ecx
    add edi, edi
    shr esi, 11
    imul esi, ebx
    cmp edx, esi
    jb .zero
    sub ecx, esi
    sub edx, esi
    inc edi
    mov [rax], ecx
    mov [rax + 4], edx
    mov edx, ebx
    shr edx, 5
    sub ebx, edx
    mov [r8], bx
    cmp edi, r10d
    jb .top
.done:
    mov [r12], di
    add r12, 2
    mov edi, 1
    dec r13
    jnz .top
