/*
 * Stack switch for coroutines on x86-64 (System V ABI).
 *
 * void yavo_coroutine_swap_stack(void **save_sp, void *new_sp)
 *   Saves the callee-saved registers and the SSE/x87 control words on the
 *   current stack, stores the stack pointer in *save_sp, loads new_sp and
 *   restores the same set from there.
 *
 * A new stack is prepared so that the first swap "returns" into
 * yavo_coroutine_start with %r12 = argument and %r13 = function.
 */
    .text
    .globl  yavo_coroutine_swap_stack
    .type   yavo_coroutine_swap_stack, @function
yavo_coroutine_swap_stack:
    .cfi_startproc
    pushq   %rbp
    pushq   %rbx
    pushq   %r12
    pushq   %r13
    pushq   %r14
    pushq   %r15
    subq    $8, %rsp
    stmxcsr (%rsp)
    fnstcw  4(%rsp)
    movq    %rsp, (%rdi)
    movq    %rsi, %rsp
    ldmxcsr (%rsp)
    fldcw   4(%rsp)
    addq    $8, %rsp
    popq    %r15
    popq    %r14
    popq    %r13
    popq    %r12
    popq    %rbx
    popq    %rbp
    ret
    .cfi_endproc
    .size   yavo_coroutine_swap_stack, .-yavo_coroutine_swap_stack

    .globl  yavo_coroutine_start
    .type   yavo_coroutine_start, @function
yavo_coroutine_start:
    .cfi_startproc
    .cfi_undefined %rip
    xorl    %ebp, %ebp
    movq    %r12, %rdi
    callq   *%r13
    ud2
    .cfi_endproc
    .size   yavo_coroutine_start, .-yavo_coroutine_start

    .section .note.GNU-stack, "", @progbits
