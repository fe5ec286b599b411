; 64-bit mode, started by the host with identity page tables (2 MiB pages
; below 1 GiB) and an IDT at 0x4000: the 2 MiB page at 0x200000 made a
; user page and supervisor-mode access prevention turned on; STAC and CLAC
; around each of 300 reads of it (each ends its block), the flags image
; with AC clear and set, then a read with AC clear, whose page fault the
; handler records.
; Results: [0x5000] the sum of the reads, [0x5008] the flags with AC
; clear, [0x5010] with AC set; R10 the faulting RIP, R12 CR2, R13 the
; error code.
bits 64
org 0x1000
%include "idt-gate.inc"
    idt_gate64 0x4000, 14, pf_handler
    mov dword [0x4000 + 14 * 16 + 12], 0
    or qword [0x10000], 4       ; PML4[0], PDPT[0] and PD[1]: user
    or qword [0x11000], 4
    or qword [0x12000 + 8], 4
    mov rax, cr3
    mov cr3, rax
    mov rax, cr4
    or eax, 1 << 21             ; SMAP
    mov cr4, rax
    stac
    mov qword [0x200000], 7
    clac
    xor ebx, ebx
    mov ecx, 300
.read:
    stac
    add rbx, [0x200000]
    clac
    add rbx, 1
    dec ecx
    jnz .read
    mov [0x5000], rbx
    pushfq
    pop rax
    mov [0x5008], rax
    stac
    pushfq
    pop rax
    clac
    mov [0x5010], rax
fault:
    mov rax, [0x200000]         ; a supervisor read of a user page, AC clear
    hlt
pf_handler:
    pop r13                     ; error code
    mov r10, [rsp]              ; the saved RIP
    mov r12, cr2
    hlt
