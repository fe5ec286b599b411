; A range decoder's bit decodes, as a compressed kernel's decompressor runs
; them: RSI = the decoder (range at +0, code at +4, the input pointer at +8),
; RBX = a table of pointers to each pass's probability, RDI = the passes,
; RAX = the symbol. Each pass starts with the normalisation, skipped by a
; short forward branch while the range is at least 2^24 (a bad input
; pointer faults inside the skipped part); the probability's load right
; after both ways meet faults where the table's entry is bad, with the
; flags either way left (the compare's, or the normalisation's addition),
; whose carry ADC then reads. After
; the decode, a second short skip over code with a branch of its own ends
; the block before its target. R12/R13 sum and count.
bits 64
    mov ecx, [rsi]
    mov edx, [rsi + 4]
.pass:
    cmp ecx, 0xffffff
    ja .skip
    shl ecx, 8
    mov r8, [rsi + 8]
    shl edx, 8
    mov [rsi], ecx
    movzx r9d, byte [r8]
    inc r8
    mov [rsi + 8], r8
    add edx, r9d
    mov [rsi + 4], edx
.skip:
    mov r10, [rbx]
    movzx r11d, word [r10]
    adc r12, 0
    mov r9d, ecx
    shr r9d, 11
    imul r9d, r11d
    cmp edx, r9d
    jae .one
    mov ecx, r9d
    mov r9d, 2048
    sub r9d, r11d
    shr r9d, 5
    add r11d, r9d
    mov [r10], r11w
    add eax, eax
    jmp .next
.one:
    sub ecx, r9d
    sub edx, r9d
    mov r9d, r11d
    shr r9d, 5
    sub r11d, r9d
    mov [r10], r11w
    lea eax, [rax * 2 + 1]
.next:
    test al, 1
    jnz .odd
    add r12, rax
    cmp r12, r13
    jb .odd
    sub r12, r13
.odd:
    inc r13
    add rbx, 8
    dec rdi
    jnz .pass
    mov [rsi], ecx
    mov [rsi + 4], edx
