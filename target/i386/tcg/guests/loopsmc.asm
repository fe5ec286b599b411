; Passes that store into code. Each pass of the first loop writes its
; count into the immediate of the ADD that starts it, inside the running
; block (so each pass adds the count the pass before wrote); each pass of
; the second writes its sum into the immediate of NEXT, a routine on the
; same page that ran before, outside the running block. RCX = the first
; loop's passes. RDX = what NEXT returned before, RSI = the first loop's
; sum, RBX = the second's, RAX = what NEXT returns after.
bits 64
    call next
    mov edx, eax
    xor eax, eax
.pass:
    add eax, 0x11111111
    mov [rel .pass + 1], ecx
    dec ecx
    jnz .pass
    mov esi, eax
    mov ecx, 7
    mov ebx, 0x100
.pass2:
    add ebx, ecx
    mov [rel next + 1], ebx
    dec ecx
    jnz .pass2
    call next
    jmp done
next:
    mov eax, 0x22222222
    ret
done:
