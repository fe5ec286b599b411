; A loop whose body is a block that starts at the end of the code's first
; page and whose last instruction, an ADD with a 32-bit immediate, ends on
; the next page; the jump to it comes from the first page, the jump back
; from the next. RAX = the sum after 200,000 passes.
bits 64
    mov ecx, 200000
    xor eax, eax
    jmp straddle
back:
    dec ecx
    jnz straddle
    jmp done
    times 0xff0 - ($ - $$) db 0xcc
straddle:
    lea eax, [rax + rax * 2]
    times 0xffd - ($ - $$) db 0x90
    add eax, 0x00010001         ; its last two bytes on the next page
    jmp back
done:
    ud2
