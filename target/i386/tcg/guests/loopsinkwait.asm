; A pass that jumps back to its own start while the word at RBX is below
; R9 (another thread raises it), its flags last written by the compare
; after its accesses; each pass stores RCX at RBX + 8 first.
bits 64
.wait:
    mov [rbx + 8], rcx
    mov rax, [rbx]
    cmp rax, r9
    jb .wait
