; 64-bit mode as sysdiff_midfault, with the translator's test device at
; 0xfe000000 mapped by a 2 MiB page. Each case runs a straight line that
; changes most registers and the flags, then reads the device (which
; records the registers and flags it sees) and changes them again; before
; it the same line stops at UD2, whose handler records them (the last
; adds to the register: one read, one write). The block
; reading the device was not translated for it: the read leaves it, and
; it is translated again to end at the read. Then the same with data
; breakpoints, whose trap after the access records them (not every
; hypervisor host keeps the guest's breakpoints).
bits 64
org 0x1000
%include "idt-gate.inc"
%include "sysdiff_midfault.inc"
    idt_gate64 0x4000, 6, ud_handler
    mov dword [0x4000 + 6 * 16 + 12], 0
    idt_gate64 0x4000, 1, db_handler
    mov dword [0x4000 + 1 * 16 + 12], 0
    mov qword [rec_ptr], records
    mov rax, 0x1122334455667788
    mov [0x7c00], rax
    mov qword [0x11000 + 3 * 8], 0x13000 | 3  ; the fourth GiB
    mov rax, 0xfe000000 | 0x9b                ; 2 MiB, uncached
    mov [0x13000 + 0x1f0 * 8], rax
    mov rax, cr3
    mov cr3, rax

%macro mmio_pair 2
    mov qword [resume], %%ref_done
    mov rsp, 0x8800
    seed_regs %1
    churn
    mov r11, 0xfe000000
    ud2
%%ref_done:
    mov rsp, 0x8800
    seed_regs %1
    churn
    mov r11, 0xfe000000
    %2
    mov [0x7e00 + %1 * 8], r12
    churn_after
%endmacro

    mmio_pair 0, {mov r12d, [r11]}
    mmio_pair 1, {add r12d, [r11 + 4]}
    mmio_pair 2, {movzx r12d, byte [r11 + 1]}
    mmio_pair 3, {add dword [r11 + 8], 0x10}

    ; The device again through a read-only mapping at 0xfe200000 (CR0.WP
    ; set): the add faults on its write check before the device is read.
    idt_gate64 0x4000, 14, pf_handler
    mov dword [0x4000 + 14 * 16 + 12], 0
    mov rax, 0xfe000000 | 0x99                ; 2 MiB, uncached, read-only
    mov [0x13000 + 0x1f1 * 8], rax
    mov rax, cr3
    mov cr3, rax
    mov rax, cr0
    bts rax, 16
    mov cr0, rax
    mov qword [resume], .ro_ref
    mov rsp, 0x8800
    seed_regs 0x77
    churn
    mov r11, 0xfe200000
    ud2
.ro_ref:
    mov qword [resume], .ro_done
    mov rsp, 0x8800
    seed_regs 0x77
    churn
    mov r11, 0xfe200000
    add dword [r11 + 8], 0x10
    churn_after
    hlt
.ro_done:

    ; Data breakpoints: a write of the dword at 0x7800 (DR0) and any
    ; access of the qword at 0x7808 (DR1) trap after the instruction. The
    ; references run with DR7 clear.
    mov qword [resume], .ref_w
    mov rsp, 0x8800
    seed_regs 0xabc0
    churn
    mov [0x7800], eax
    ud2
.ref_w:
    mov qword [resume], .ref_r
    mov rsp, 0x8800
    seed_regs 0xbcd1
    churn
    mov rbx, [0x7808]
    ud2
.ref_r:
    mov rax, 0x7800
    mov dr0, rax
    mov rax, 0x7808
    mov dr1, rax
    mov rax, 0xbd0005                         ; L0 write 4 bytes, L1 access 8 bytes
    mov dr7, rax
    mov qword [resume], .hit_w
    mov rsp, 0x8800
    seed_regs 0xabc0
    churn
    mov [0x7800], eax
    churn_after
    hlt
.hit_w:
    mov qword [resume], .hit_r
    mov rsp, 0x8800
    seed_regs 0xbcd1
    churn
    mov rbx, [0x7808]
    churn_after
    hlt
.hit_r:
    xor eax, eax
    mov dr7, rax

    mov rsp, 0x8800
    hlt

ud_handler:
    record_handler 0
pf_handler:
    record_handler 8
db_handler:
    record_handler 0
