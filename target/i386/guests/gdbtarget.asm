; A memory image for the debugger tests, loaded at 0: a GDT at 0 (the
; reset GDTR base), a short kernel at 0x1000 and identity page tables for
; the first 2 MiB at 0x10000. The debugger itself switches the vCPU into
; long mode (CR3, CR4.PAE, EFER.LME, CR0.PE|PG, CS = 8) and points RIP at
; the kernel, whose INC RAX instructions sit at 0x1002, 0x1005, 0x1008
; and 0x100b; it ends storing RAX = 4 at 0x8000 and halting. A second
; kernel at 0x1100 touches watched data at 0x8100.
bits 64
org 0
    dq 0
    dq 0x00209a0000000000   ; 0x08: 64-bit code
    dq 0x0000920000000000   ; 0x10: data
    times 0x1000 - ($ - $$) db 0
kernel:
    xor eax, eax
    inc rax
    inc rax
    inc rax
    inc rax
    mov [0x8000], rax
.halt:
    hlt
    jmp .halt
    times 0x1100 - ($ - $$) db 0
; The watchpoint kernel at 0x1100: a store to 0x8100, a load from 0x8108,
; then a store to and a load from 0x8110; the instructions end at 0x110c,
; 0x1114, 0x111c and 0x1124.
watch_kernel:
    mov qword [abs 0x8100], 0x1234
    mov rbx, [abs 0x8108]
    mov [abs 0x8110], rbx
    mov rcx, [abs 0x8110]
.halt:
    hlt
    jmp .halt
    times 0x8100 - ($ - $$) db 0
    dq 0                     ; 0x8100: written
    dq 0x5678                ; 0x8108: read
    dq 0                     ; 0x8110: written, then read
    times 0x10000 - ($ - $$) db 0
    dq 0x11003               ; PML4
    times 511 dq 0
    dq 0x12003               ; PDPT
    times 511 dq 0
    dq 0x83                  ; PD: one 2 MiB page at 0
    times 511 dq 0
