; 64-bit mode, started by the host with identity page tables for the first
; GiB: linear 0xffe00000 and 0x100000000 are mapped as 2 MiB pages, both
; onto RAM 0x200000, so an access at 0xfffffffe that crosses its page goes
; on at linear 0x100000000 (RAM 0x200000), never at linear 0.
bits 64
org 0x1000
    xor edx, edx                            ; the hypervisor starts with a signature
    mov qword [0x11000 + 3 * 8], 0x13003    ; PDPTE 3: the directory at 0x13000
    mov qword [0x13000 + 511 * 8], 0x200083 ; 0xffe00000: RAM 0x200000
    mov qword [0x11000 + 4 * 8], 0x14003    ; PDPTE 4: the directory at 0x14000
    mov qword [0x14000], 0x200083           ; 0x100000000: RAM 0x200000
    mov rax, cr3
    mov cr3, rax

    mov rbx, 0xfffffffe
    mov dword [rbx], 0x44332211             ; 11 22 at 0x3ffffe, 33 44 at 0x200000
    movzx eax, word [0x200000]
    mov [0x3008], eax                       ; 0x4433
    movzx eax, word [0x0]
    mov [0x300c], eax                       ; 0: linear 0 untouched
    mov word [0x3ffffe], 0xbbaa
    mov word [0x200000], 0xddcc
    mov eax, [rbx]                          ; 0xddccbbaa
    mov [0x3000], eax
    hlt
