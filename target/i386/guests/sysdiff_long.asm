; 64-bit mode, started by the host with identity page tables (2 MiB pages
; below 1 GiB, nothing above) and an IDT at 0x4000: installs the page-fault
; gate, computes, then reads an address above 1 GiB. The handler takes the
; error code off the stack and halts.
bits 64
org 0x1000
    mov rax, pf_handler
    mov word [0x4000 + 14 * 16], ax           ; offset 15:0
    mov word [0x4000 + 14 * 16 + 2], 0x08     ; selector
    mov word [0x4000 + 14 * 16 + 4], 0x8e00   ; present, DPL 0, interrupt gate
    shr rax, 16
    mov word [0x4000 + 14 * 16 + 6], ax       ; offset 31:16
    shr rax, 16
    mov dword [0x4000 + 14 * 16 + 8], eax     ; offset 63:32
    mov dword [0x4000 + 14 * 16 + 12], 0
    mov rbx, 0x0123456789abcdef
    mov rcx, rbx
    ror rcx, 13
    xor rcx, rbx
    mov rdx, 0x7fffffffffffffff
    add rdx, 1                                ; signed overflow
    mov r8, 0xfffffffff
    mul r8
    mov r9, rax
    mov r10, rdx
    mov [0x5000], rcx
    mov r11, 0x40001234
    mov qword [r11], r9                       ; page fault: write, not present
    hlt
pf_handler:
    pop r12                                   ; error code
    mov r13, [rsp]                            ; the saved RIP
    mov r14, [rsp + 8]                        ; the saved CS
    mov r15, [rsp + 24]                       ; the saved RSP
    hlt
