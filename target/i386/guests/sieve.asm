; Sieve of Eratosthenes over 4 MiB: returns the number of primes below 2^22.
; Starts in real mode at 0x1000 with 8 MiB or more of RAM and a CPUID that
; offers long mode: builds identity page tables for the first GiB (2 MiB
; user pages) at 0x10000, enters 64-bit mode and drops to CPL 3 to call the
; kernel at 0x1400 with RDI = 0x100000 (its work area) and RSP = 0x80000.
; The kernel's HLT at CPL 3 faults into the CPL 0 handler, which stores its
; RAX at 0x8000 and halts with it in RAX. The kernel is position-independent
; System V code, so the host can also run the same bytes natively.
; (The kernel runs at CPL 3 because paravirtual hosts may emulate CPL 0
; code instruction by instruction.)
bits 16
org 0x1000
start:
    cli
    xor ax, ax
    mov ds, ax
    mov ss, ax
    mov sp, 0x1000
    mov ax, 0x1000
    mov es, ax
    xor di, di
    xor eax, eax
    mov cx, 0x3000 / 4
    cld
    rep stosd
    mov dword [es:0x0000], 0x11007
    mov dword [es:0x1000], 0x12007
    mov di, 0x2000
    mov eax, 0x87
    mov cx, 512
.pd:
    mov [es:di], eax
    add eax, 0x200000
    add di, 8
    loop .pd
    o32 lgdt [gdtr]
    o32 lidt [idtr]
    mov eax, cr4
    or eax, 1 << 5
    mov cr4, eax
    mov eax, 0x10000
    mov cr3, eax
    mov ecx, 0xc0000080
    rdmsr
    or eax, (1 << 8) | 1
    wrmsr
    mov eax, cr0
    or eax, 0x80000001
    mov cr0, eax
    jmp dword 0x08:long_entry

bits 64
long_entry:
    mov ax, 0x10
    mov ds, ax
    mov es, ax
    mov ss, ax
    ; the TSS descriptor is marked busy by LTR: mark it available again so
    ; that the program can be run again from the start without a reload
    mov byte [tss_descriptor + 5], 0x89
    mov ax, 0x28
    ltr ax
    ; the kernel runs at CPL 3; its HLT there faults into the handler below
    push qword 0x1b
    push qword 0x80000
    push qword 0x2
    push qword 0x23
    lea rax, [rel user]
    push rax
    iretq
user:
    mov rsp, 0x80000
    mov rdi, 0x100000
    call kernel
    hlt
done:
    mov [0x8000], rax
    hlt
    jmp done

align 8
gdt:
    dq 0
    dq 0x00209a0000000000
    dq 0x0000920000000000
    dq 0x0000f20000000000
    dq 0x0020fa0000000000
    ; the TSS (only RSP0 matters)
tss_descriptor:
    dw 103
    dw tss
    dw 0x8900
    dw 0
    dq 0
gdtr:    dw gdtr - gdt - 1
    dd gdt

idtr:
    dw 14 * 16 - 1
    dd idt
align 16
tss:
    dd 0
    dq 0x80000
    times 104 - 12 db 0
; vector 13 only: every other vector stays absent
idt:
    times 13 * 16 db 0
    dw done
    dw 0x08
    dw 0x8e00
    dw 0
    dq 0

    times 0x400 - ($ - $$) db 0
kernel:
N equ 1 << 22
    mov r8, rdi
    mov al, 1
    mov ecx, N
    rep stosb
    mov rdi, r8
    mov byte [rdi], 0
    mov byte [rdi + 1], 0
    mov ecx, 2
.outer:
    mov rax, rcx
    imul rax, rcx
    cmp rax, N
    jae .count
    cmp byte [rdi + rcx], 0
    je .next
.inner:
    mov byte [rdi + rax], 0
    add rax, rcx
    cmp rax, N
    jb .inner
.next:
    inc rcx
    jmp .outer
.count:
    xor eax, eax
    xor ecx, ecx
.c:
    movzx edx, byte [rdi + rcx]
    add rax, rdx
    inc rcx
    cmp rcx, N
    jb .c
    ret
