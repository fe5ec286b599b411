; Calls and returns that a prediction of returns must get right. RDI = the
; case; RAX = a checksum of what the case computed (no code addresses in
; it, so that the host's own run of the bytes agrees, except case 6). Every
; case ends at the end of the bytes.
bits 64
    xor eax, eax
    xor r15d, r15d
    cmp edi, 0
    je deep
    cmp edi, 1
    je elsewhere
    cmp edi, 2
    je mismatched
    cmp edi, 3
    je retimm
    cmp edi, 4
    je indirect
    cmp edi, 5
    je unwind
    cmp edi, 6
    je rewrite
    cmp edi, 7
    je acflip
    cmp edi, 8
    je thunked
    cmp edi, 9
    je keyed_call
    cmp edi, 10
    je keyed_bare
    cmp edi, 11
    je side_exit
    cmp edi, 12
    je side_dispatch
    jmp done

; 0: recursion deeper than the table has entries, many times over.
deep:
    mov r14d, 20
.round:
    mov edi, 300
    call rsum
    add r15, rax
    rol r15, 5
    dec r14d
    jnz .round
    mov rax, r15
    jmp done

; rsum(n) = n == 0 ? 1 : rsum(n - 1) * 3 + n
rsum:
    test edi, edi
    jz .base
    push rdi
    dec edi
    call rsum
    pop rdi
    lea rax, [rax + rax * 2]
    add rax, rdi
    ret
.base:
    mov eax, 1
    ret

; 1: a callee that returns past the instruction after its call every
; other time.
elsewhere:
    mov ecx, 200
.loop:
    mov edx, ecx
    and edx, 1
    call skipper
    add r15, 3          ; four bytes, skipped when the callee moved the address
    add r15, 1
    rol r15, 3
    dec ecx
    jnz .loop
    mov rax, r15
    jmp done

skipper:
    test edx, edx
    jz .plain
    add qword [rsp], 4
.plain:
    ret

; 2: returns that no call pushed, calls never returned from, and a return
; address moved to another stack slot.
mismatched:
    mov ecx, 100
.loop:
    lea rax, [rel .target]
    push rax
    ret
.target:
    call .next
.next:
    pop rax
    lea rdx, [rel .next]
    sub rax, rdx
    add r15, rax
    call .pair
    add r15, 7
    rol r15, 1
    call .moved
    add rsp, 8
    add r15, rcx
    dec ecx
    jnz .loop
    mov rax, r15
    jmp done
.pair:
    add r15, rcx
    ret
.moved:
    pop rdx
    sub rsp, 8
    push rdx
    ret

; 3: returns that also drop their arguments.
retimm:
    mov ecx, 100
.loop:
    push rcx
    push 5
    call .callee
    add r15, rax
    rol r15, 9
    dec ecx
    jnz .loop
    mov rax, r15
    jmp done
.callee:
    mov rax, [rsp + 8]
    imul rax, [rsp + 16]
    ret 16

; 4: indirect calls, through a register and through memory, to callees
; that return to either of two call sites.
indirect:
    mov ecx, 100
    lea r8, [rel .odd]
    lea r9, [rel .even]
    push r9
    push r8
.loop:
    test ecx, 1
    jz .by_memory
    call r8
    jmp .next
.by_memory:
    call [rsp + 8]
.next:
    add r15, rcx
    rol r15, 2
    dec ecx
    jnz .loop
    add rsp, 16
    mov rax, r15
    jmp done
.odd:
    add r15, 5
    ret
.even:
    xor r15, 0x55
    ret

; 5: a call chain left by restoring the stack pointer (a long jump back to
; the outer caller), deeper and deeper until its frames share the table's
; entries; then a second stack 1 KiB below, whose slots pick the same
; entries, with a return no call pushed.
unwind:
    mov r14d, 80
.round:
    mov r12, rsp
    mov edi, r14d
    call dive
    add r15, rax
    rol r15, 11
    mov r13, rsp
    lea rsp, [rsp - 1024]
    call .leaf
    lea rax, [rel .after]
    push rax
    ret
.after:
    mov rsp, r13
    dec r14d
    jnz .round
    mov rax, r15
    jmp done
.leaf:
    inc r15
    ret

; dive(n): n calls deep, then back to the caller of the first one.
dive:
    test edi, edi
    jz .bottom
    dec edi
    push rdi
    call dive
    ud2
.bottom:
    mov rax, rsp
    sub rax, r12
    lea rsp, [r12 - 8]
    ret

; 6: the callee rewrites the instruction it returns to (RAX then depends on
; the translated run alone: the host's copy of the code is not writable).
rewrite:
    mov ecx, 20
.loop:
    call .patcher
.site:
    mov eax, 0x11111111
    add r15, rax
    rol r15, 3
    dec ecx
    jnz .loop
    mov rax, r15
    jmp done
.patcher:
    imul edx, ecx, 0x01010101
    mov [rel .site + 1], edx
    ret

; 7: a callee that flips EFLAGS.AC, one of the flags blocks are looked up
; by, before it returns: the block returned to is not the one the call's
; block was chained to under the other setting.
acflip:
    mov ecx, 60
.loop:
    call .flip
    pushfq
    pop rax
    and eax, 0x40000
    add r15, rax
    add r15, rcx
    rol r15, 3
    dec ecx
    jnz .loop
    pushfq
    and dword [rsp], ~0x40000
    popfq
    mov rax, r15
    jmp done
.flip:
    pushfq
    xor dword [rsp], 0x40000
    popfq
    ret

; 8: indirect calls through a thunk that makes each of them a call and a
; return: the thunk's inner call pushes an address that the thunk then
; overwrites with the target, and its return goes there.
thunked:
    mov ecx, 100
    lea r8, [rel .odd]
    lea r9, [rel .even]
.loop:
    mov rax, r8
    test ecx, 1
    cmovz rax, r9
    call .thunk
    add r15, rcx
    rol r15, 2
    dec ecx
    jnz .loop
    mov rax, r15
    jmp done
.thunk:
    call .set
.spin:
    pause
    jmp .spin
.set:
    mov [rsp], rax
    ret
.odd:
    add r15, 5
    ret
.even:
    xor r15, 0x55
    ret

; 9: a call whose return site runs an SSE instruction (no #NM while CR0.TS
; is clear); 10: a return to that site that no call pushed, from the stack
; slot the call of case 9 pushed to. Run under CR0.TS, it must raise #NM:
; the block the call's return slot was chained to was made without TS. (The
; callee comes first: a call forward on the page would be followed.)
keyed_callee:
    ret
keyed_call:
    call keyed_callee
keyed_site:
    xorps xmm0, xmm0
    mov eax, 9
    jmp done
keyed_bare:
    lea rax, [rel keyed_site]
    push rax
    ret

; 11: a callee whose return leaves its block after a branch forward that
; the block does not reach (its way leaves by code after the block's end),
; returning to four call sites, the branch taken once every return site is
; known. (The callee comes first: a call forward on the page would be
; followed.)
side_exit_callee:
    test edx, edx
    jnz .other
    add r15, 1
    ret
.other:
    add r15, 0x100
    ret
side_exit:
    mov ecx, 40
.loop:
    mov edx, ecx
    and edx, 16
    call side_exit_callee
    add r15, 3
    call side_exit_callee
    rol r15, 1
    call side_exit_callee
    add r15, 5
    call side_exit_callee
    rol r15, 3
    dec ecx
    jnz .loop
    mov rax, r15
    jmp done

; 12: the same for a jump through a table of four targets (on the stack),
; in a block whose branch forward leaves after the block's end.
side_dispatch:
    sub rsp, 32
    lea rax, [rel .t0]
    mov [rsp], rax
    lea rax, [rel .t1]
    mov [rsp + 8], rax
    lea rax, [rel .t2]
    mov [rsp + 16], rax
    lea rax, [rel .t3]
    mov [rsp + 24], rax
    mov rbx, rsp
    mov ecx, 40
.loop:
    mov eax, ecx
    and eax, 3
    mov edx, ecx
    and edx, 16
    jnz .other
    jmp [rbx + rax * 8]
.other:
    add r15, 0x100
    jmp .back
.t0:
    add r15, 1
    jmp .back
.t1:
    add r15, 2
    jmp .back
.t2:
    add r15, 3
    jmp .back
.t3:
    add r15, 4
.back:
    rol r15, 1
    dec ecx
    jnz .loop
    add rsp, 32
    mov rax, r15
    jmp done

done:
