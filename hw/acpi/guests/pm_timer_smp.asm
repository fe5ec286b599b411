; Firmware image (-bios, 64 KiB): every vCPU polls the ACPI PM timer and
; an unused port together. The first vCPU enables the PM block (PIIX4 PM
; at 0xB000 or ICH9 PM at 0x600: each write is a no-op on the other board),
; starts the others with INIT and SIPI and waits for all of them; then it
; writes the result to isa-debugcon (port 0x402) and resets through 0xCF9
; (with -no-reboot the engine ends).
;
; Each vCPU runs LOOPS rounds of: a 32-bit read of the PM timer, which must
; not go backwards from its previous read (24-bit counter: a forward step
; modulo 2^24 is below 2^23) and must not read all ones (nothing decoding
; the port); 8-, 16- and 32-bit reads of port 0x2F00, which nothing claims
; and must read as all ones; a byte written to the same port, which must be
; dropped. A vCPU whose timer never moved in all its rounds fails as well.
;
; Output: "K" and the vCPU count as a digit when every vCPU passed, else
; "E" and a letter: 'p' PM timer reads all ones, 'b' PM timer went back,
; 's' PM timer stood still, 'u' the unused port read something else.
;
; The test patches the parameter block at the start of the image:
;   +4  vCPUs (1 to 9), +8 rounds per vCPU, +12 PM timer port.
bits 16
org 0xF0000

params:
    db "PMTS"
cpus: dd 1
loops: dd 100000
pm_port: dd 0xB008

UNUSED_PORT equ 0x2F00
APIC equ 0xFEE00000
DONE equ 0x500          ; vCPUs that finished their rounds
STACKS equ 0x504        ; next AP stack index
FAILED equ 0x508        ; first failure letter, 0 while none

start16:
    cli
    lgdt [cs:gdt_desc - $$]
    mov eax, cr0
    or eax, 1
    mov cr0, eax
    jmp dword 0x08:start32

bits 32
start32:
    mov ax, 0x10
    mov ds, ax
    mov es, ax
    mov ss, ax
    mov esp, 0x8000
    mov dword [DONE], 0
    mov dword [STACKS], 0
    mov dword [FAILED], 0
    call pm_setup
    cmp dword [cpus], 1
    jbe .alone
    mov dword [APIC + 0x310], 0
    mov dword [APIC + 0x300], 0x000C4500
    mov dword [APIC + 0x300], 0x000C4600 | ((ap_entry - $$ + 0xF0000) >> 12)
.alone:
    call poll
    lock inc dword [DONE]
    mov eax, [cpus]
.wait:
    cmp [DONE], eax
    jb .wait
    mov dx, 0x402
    mov eax, [FAILED]
    test eax, eax
    jnz .failed
    mov al, 'K'
    out dx, al
    mov al, [cpus]
    add al, '0'
    out dx, al
    jmp finish
.failed:
    mov ah, al
    mov al, 'E'
    out dx, al
    mov al, ah
    out dx, al
    jmp finish

ap32:
    mov ax, 0x10
    mov ds, ax
    mov es, ax
    mov ss, ax
    mov eax, 1
    lock xadd [STACKS], eax
    shl eax, 12
    lea esp, [eax + 0x20000]
    call poll
    lock inc dword [DONE]
.halt:
    hlt
    jmp .halt

; The rounds of one vCPU. EDI: previous PM timer value, ESI: rounds in
; which it moved, ECX: rounds left.
poll:
    mov ecx, [loops]
    mov dx, [pm_port]
    in eax, dx
    cmp eax, 0xFFFFFFFF
    je .all_ones
    mov edi, eax
    xor esi, esi
.round:
    mov dx, [pm_port]
    in eax, dx
    cmp eax, 0xFFFFFFFF
    je .all_ones
    mov ebx, eax
    sub ebx, edi
    and ebx, 0xFFFFFF
    cmp ebx, 0x800000
    jae .back
    add esi, ebx            ; ticks moved (cannot wrap in these rounds)
    mov edi, eax
    mov dx, UNUSED_PORT
    in al, dx
    cmp al, 0xFF
    jne .unused
    in ax, dx
    cmp ax, 0xFFFF
    jne .unused
    in eax, dx
    cmp eax, 0xFFFFFFFF
    jne .unused
    mov al, 0x5A
    out dx, al
    dec ecx
    jnz .round
    test esi, esi
    jz .still
    ret
.all_ones:
    mov al, 'p'
    jmp record
.back:
    mov al, 'b'
    jmp record
.still:
    mov al, 's'
    jmp record
.unused:
    mov al, 'u'
record:
    movzx edx, al
    xor eax, eax
    lock cmpxchg [FAILED], edx     ; keep the first failure
    ret

; PIIX4 PM (00:01.3): PMBA 0xB000, PMREGMISC I/O enable. ICH9 LPC
; (00:1f.0): PMBASE 0x600, ACPI_CNTL ACPI_EN.
pm_setup:
    mov eax, 0x80000B40
    mov edx, 0xB001
    call cfg_write
    mov eax, 0x80000B80
    call cfg_select
    mov al, 1
    out dx, al
    mov eax, 0x8000F840
    mov edx, 0x601
    call cfg_write
    mov eax, 0x8000F844
    call cfg_select
    mov al, 0x80
    out dx, al
    ret

; Configuration address EAX; DX is left at the data port.
cfg_select:
    mov dx, 0xCF8
    out dx, eax
    mov dx, 0xCFC
    ret

; Configuration write of EDX at address EAX.
cfg_write:
    push edx
    call cfg_select
    pop eax
    out dx, eax
    ret

finish:
    mov dx, 0xCF9
    mov al, 0x02
    out dx, al
    mov al, 0x06
    out dx, al
.halt:
    hlt
    jmp .halt

align 8
gdt:
    dq 0
    dq 0x00CF9A000000FFFF   ; 0x08: code, flat 4 GiB
    dq 0x00CF92000000FFFF   ; 0x10: data, flat 4 GiB
gdt_desc:
    dw gdt_desc - gdt - 1
    dd gdt

; Start-up IPI target (vector 0xF1): real mode at F100:0000.
bits 16
    times 0x1000 - ($ - $$) db 0xF4
ap_entry:
    cli
    mov ax, 0xF000
    mov ds, ax
    lgdt [gdt_desc - $$]
    mov eax, cr0
    or eax, 1
    mov cr0, eax
    jmp dword 0x08:ap32

    times 0x10000 - 16 - ($ - $$) db 0xF4
reset_vector:
    jmp 0xF000:start16
    times 0x10000 - ($ - $$) db 0xF4
