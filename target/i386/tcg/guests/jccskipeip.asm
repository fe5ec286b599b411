; A short skip over an instruction that writes EIP into the state and ends
; the block (FNOP, where pending x87 exceptions are delivered), in a loop:
; RBX = a table of pointers, one a pass (a bad one faults right after the
; skip's target), RDI = the passes. Odd passes run the skipped part; R12
; and R13 sum.
bits 64
.pass:
    test dil, 1
    jz .skip
    fnop
    add r12, rdi
.skip:
    mov r10, [rbx]
    add r13, [r10]
    add rbx, 8
    dec rdi
    jnz .pass
