; A 64 KiB BIOS image that checks the two ways an external interrupt
; reaches the processor, through the test device's ISA interrupt lines
; (port 0x2000 + line: 1 raises the line, 0 lowers it):
;  - the I/O APIC: line 5 on a level-triggered pin, vector 0x40. The first
;    interrupt leaves the line high and ends with an EOI at the local APIC,
;    which must reach the I/O APIC (clearing its remote IRR) so that the
;    still-high line is delivered a second time; the second lowers it.
;  - the PIC through the local APIC's LINT0 in ExtINT mode: line 6 on the
;    master PIC (vectors from 0x50), delivered once.
; The checks run in long mode (identity-mapped 4 GiB in 2 MiB pages), which
; every hypervisor runs, paravirtual ones too.
; The report goes to the debug console (port 0x402): 'L', the number of
; I/O APIC interrupts (a byte, 2 when the EOI worked), the pin's remote IRR
; bit afterwards (0), 'X', the number of PIC interrupts (1), 'E'. The
; other waits halt until their interrupt wakes the processor.
BITS 16
ORG 0

BASE    equ 0xF0000
%define L(x) (BASE + (x))
IDT     equ 0x1000
PML4    equ 0x10000
COUNT_IOAPIC equ 0x500
COUNT_PIC    equ 0x504
LAPIC   equ 0xFEE00000
IOAPIC  equ 0xFEC00000
TESTDEV equ 0x2000
; The wait for the I/O APIC's second delivery gives up after this many
; steps, each a port write that leaves the hypervisor: an interrupt that
; comes at all comes within a few.
WAIT_STEPS equ 100000

PAGE_BITS equ 3
EFER_BITS equ 0x100
%include "long_mode.inc"

BITS 64
lm64:
    mov ax, 0x10
    mov ds, ax
    mov es, ax
    mov ss, ax
    mov rsp, 0x7000
    xor eax, eax
    mov [COUNT_IOAPIC], eax
    mov [COUNT_PIC], eax
    ; Interrupt gates: 0x40 (I/O APIC), 0x56 (PIC line 6), 0xFF (spurious).
    mov edi, IDT
    mov ecx, 1024
    rep stosd
    mov eax, L(on_ioapic)
    mov ebx, 0x40
    call set_gate
    mov eax, L(on_pic)
    mov ebx, 0x56
    call set_gate
    mov eax, L(on_spurious)
    mov ebx, 0xFF
    call set_gate
    lidt [L(idt_ptr)]

    ; Both PICs at vectors 0x50 and 0x58, every line masked.
    mov al, 0x11
    out 0x20, al
    out 0xA0, al
    mov al, 0x50
    out 0x21, al
    mov al, 0x58
    out 0xA1, al
    mov al, 4
    out 0x21, al
    mov al, 2
    out 0xA1, al
    mov al, 1
    out 0x21, al
    out 0xA1, al
    mov al, 0xFF
    out 0x21, al
    out 0xA1, al

    ; R8 and R9 hold the local APIC's and the I/O APIC's addresses (above
    ; 2 GiB: no absolute operand reaches them in long mode).
    mov r8d, LAPIC
    mov r9d, IOAPIC
    ; The local APIC on, LINT0 taking the PIC (ExtINT), everything let in.
    mov dword [r8 + 0xF0], 0x1FF
    mov dword [r8 + 0x80], 0
    mov dword [r8 + 0x350], 0x700

    ; I/O APIC pin 5: vector 0x40, fixed, physical destination 0, active
    ; high, level-triggered.
    mov dword [r9], 0x1B
    mov dword [r9 + 0x10], 0
    mov dword [r9], 0x1A
    mov dword [r9 + 0x10], 0x8040
    mov dx, TESTDEV + 5
    mov al, 1
    out dx, al
    ; The first delivery wakes a halt; the second, which needs the EOI to
    ; have come back, is waited for a bounded number of steps.
.wait_first:
    cli
    cmp dword [COUNT_IOAPIC], 1
    jae .first_done
    sti
    hlt
    jmp .wait_first
.first_done:
    mov ecx, WAIT_STEPS
    sti
.wait_ioapic:
    out 0x80, al
    cmp dword [COUNT_IOAPIC], 2
    jae .ioapic_done
    loop .wait_ioapic
.ioapic_done:
    cli
    mov dx, 0x402
    mov al, 'L'
    out dx, al
    mov al, [COUNT_IOAPIC]
    out dx, al
    mov dword [r9], 0x1A
    mov eax, [r9 + 0x10]
    shr eax, 14
    and al, 1
    out dx, al

    ; PIC line 6, unmasked on the master.
    mov al, 0xBF
    out 0x21, al
    mov dx, TESTDEV + 6
    mov al, 1
    out dx, al
.wait_pic:
    cli
    cmp dword [COUNT_PIC], 1
    jae .pic_done
    sti
    hlt
    jmp .wait_pic
.pic_done:
    mov dx, 0x402
    mov al, 'X'
    out dx, al
    mov al, [COUNT_PIC]
    out dx, al
    mov al, 'E'
    out dx, al
.idle:
    cli
    hlt
    jmp .idle

on_ioapic:
    push rax
    push rdx
    inc dword [COUNT_IOAPIC]
    cmp dword [COUNT_IOAPIC], 2
    jb .keep_high
    mov dx, TESTDEV + 5
    xor al, al
    out dx, al
.keep_high:
    mov dword [r8 + 0xB0], 0
    pop rdx
    pop rax
    iretq

on_pic:
    push rax
    push rdx
    inc dword [COUNT_PIC]
    mov dx, TESTDEV + 6
    xor al, al
    out dx, al
    mov al, 0x20
    out 0x20, al
    pop rdx
    pop rax
    iretq

on_spurious:
    iretq

; Flat 32-bit code and data and 64-bit code, marked accessed: the table lies in ROM, where
; the processor could not set the bit itself.
align 8
gdt:
    dq 0
    dq 0x00CF9B000000FFFF
    dq 0x00CF93000000FFFF
    dq 0x00AF9B000000FFFF       ; 64-bit code
gdt_end:
gdt_ptr:
    dw gdt_end - gdt - 1
    dd L(gdt)
idt_ptr:
    dw 256 * 16 - 1
    dq IDT

    times 0xfff0 - ($ - $$) db 0
BITS 16
reset_vector:
    jmp 0xf000:start
    times 0x10000 - ($ - $$) db 0
