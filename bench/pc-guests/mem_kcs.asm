; Firmware image (-bios, 64 KiB) for the memory-device benchmarks: it
; enters 32-bit protected mode with PAE paging, carries out the setup
; writes of its parameter block (configuration space through 0xCF8/0xCFC,
; 32-bit MMIO), runs one loop and resets the machine through 0xCF9 (with
; -no-reboot the engine ends). The host times whole runs and subtracts
; the run without a loop. A failed check writes 'E' and a letter to port
; 0x402 (isa-debugcon) before the reset.
;
; Paging: the first GiB and the top two are identity-mapped with 2 MiB
; pages; virtual 1 GiB to 2 GiB maps the physical range from the target
; address (+12, +16; 2 MiB aligned), which may lie above 4 GiB.
;
; The bench patches the parameter block at the start of the image:
;   +4  variant: 0 no loop, 1 read the target range (32-bit loads, eight
;       per 32 bytes), 2 IPMI Get Device ID through the KCS registers at
;       0xCA2/0xCA3, response checked (device id 0x20, IPMI version 2.0)
;   +8  loop count: passes over the range, or KCS round trips
;   +12 target physical address, low 32 bits
;   +16 target physical address, high 32 bits
;   +20 bytes of one pass (a multiple of 32, at most 1 GiB)
;   +24 setup writes that follow (at most 32)
;   +28 setup writes, 12 bytes each: kind (1: configuration write, the
;       address is the 0xCF8 value; 2: 32-bit MMIO write), address, value
;   +412 variant 1: when not 0, the first 32-bit word of the range must
;       be the value at +416 (checked once, before the loop)
bits 16
org 0xF0000

params:
    db "MEMB"
variant: dd 0
count: dd 1
target_lo: dd 0
target_hi: dd 0
bytes: dd 0x100000
nsetup: dd 0
setup: times 32 * 3 dd 0
check_first: dd 0
first_value: dd 0

PDPT equ 0x1000
PD0 equ 0x2000          ; 0-1 GiB, identity
PD1 equ 0x3000          ; 1-2 GiB, the target range
PD2 equ 0x4000          ; 2-3 GiB, identity
PD3 equ 0x5000          ; 3-4 GiB, identity (MMIO, this image)
WINDOW equ 0x40000000
RESP equ 0x7000          ; KCS response bytes
KCS_DATA equ 0xCA2
KCS_CMD equ 0xCA3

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
    call paging_on
    call do_setup
    mov ecx, [count]
    mov ebx, [variant]
    cmp ebx, 1
    je read_loop
    cmp ebx, 2
    je kcs_loop
    jmp finish

; Page directories of 2 MiB pages (present, writable, large).
paging_on:
    xor eax, eax
    mov edi, PDPT
    mov ecx, (PD3 + 0x1000 - PDPT) / 4
    rep stosd
    mov dword [PDPT + 0], PD0 | 1
    mov dword [PDPT + 8], PD1 | 1
    mov dword [PDPT + 16], PD2 | 1
    mov dword [PDPT + 24], PD3 | 1
    ; Identity: PD0, PD2, PD3.
    mov edi, PD0
    mov eax, 0x00000083
    call fill_identity
    mov edi, PD2
    mov eax, 0x80000083
    call fill_identity
    mov edi, PD3
    mov eax, 0xC0000083
    call fill_identity
    ; The target range.
    mov edi, PD1
    mov eax, [target_lo]
    and eax, 0xFFE00000
    or eax, 0x83
    mov edx, [target_hi]
    mov ecx, 512
.target:
    mov [edi], eax
    mov [edi + 4], edx
    add eax, 0x200000
    adc edx, 0
    add edi, 8
    loop .target
    mov eax, PDPT
    mov cr3, eax
    mov eax, cr4
    or eax, 0x20            ; PAE
    mov cr4, eax
    mov eax, cr0
    or eax, 0x80000000
    mov cr0, eax
    ret

; EDI: directory, EAX: first entry's low half.
fill_identity:
    mov ecx, 512
.next:
    mov [edi], eax
    mov dword [edi + 4], 0
    add eax, 0x200000
    add edi, 8
    loop .next
    ret

do_setup:
    mov esi, setup
    mov ecx, [nsetup]
    cmp ecx, 32
    jbe .next
    mov ecx, 32
.next:
    test ecx, ecx
    jz .done
    mov eax, [esi]
    mov ebx, [esi + 4]
    mov edx, [esi + 8]
    cmp eax, 1
    jne .mmio
    push edx
    mov eax, ebx
    mov dx, 0xCF8
    out dx, eax
    pop eax
    mov dx, 0xCFC
    out dx, eax
    jmp .step
.mmio:
    cmp eax, 2
    jne .step
    mov [ebx], edx
.step:
    add esi, 12
    dec ecx
    jmp .next
.done:
    ret

read_loop:
    test ecx, ecx
    jz finish
    cmp dword [check_first], 0
    je .pass
    mov eax, [WINDOW]
    cmp eax, [first_value]
    mov al, 'M'
    jne fail
.pass:
    mov esi, WINDOW
    mov edi, [bytes]
    add edi, esi
    xor eax, eax
.inner:
    add eax, [esi]
    add eax, [esi + 4]
    add eax, [esi + 8]
    add eax, [esi + 12]
    add eax, [esi + 16]
    add eax, [esi + 20]
    add eax, [esi + 24]
    add eax, [esi + 28]
    add esi, 32
    cmp esi, edi
    jb .inner
    dec ecx
    jnz .pass
    jmp finish

; Waits for the input buffer to empty, then empties the output buffer.
kcs_wait_write:
    mov dx, KCS_CMD
.ibf:
    in al, dx
    test al, 2
    jnz .ibf
    test al, 1
    jz .out
    mov dx, KCS_DATA
    in al, dx
.out:
    ret

kcs_loop:
    test ecx, ecx
    jz finish
.txn:
    push ecx
    call kcs_wait_write
    mov dx, KCS_CMD
    mov al, 0x61            ; write start
    out dx, al
    call kcs_wait_write
    mov dx, KCS_DATA
    mov al, 0x18            ; application request, LUN 0
    out dx, al
    call kcs_wait_write
    mov dx, KCS_CMD
    mov al, 0x62            ; write end
    out dx, al
    call kcs_wait_write
    mov dx, KCS_DATA
    mov al, 0x01            ; Get Device ID
    out dx, al
    mov edi, RESP
.read:
    mov dx, KCS_CMD
.ibf:
    in al, dx
    test al, 2
    jnz .ibf
    mov bl, al
    shr bl, 6
    test al, 1
    jz .read
    cmp bl, 1
    je .byte
    cmp bl, 0
    jne .error
    mov dx, KCS_DATA        ; idle: the closing dummy byte
    in al, dx
    jmp .done
.byte:
    mov dx, KCS_DATA
    in al, dx
    cmp edi, RESP + 64
    jae .skip
    mov [edi], al
    inc edi
.skip:
    mov al, 0x68            ; read
    out dx, al
    jmp .read
.error:
    mov al, 'K'
    jmp fail
.done:
    ; 1C 01 00 <id 0x20> <rev> <fw> <fw> <version 0x02>
    cmp edi, RESP + 8
    jb .short
    cmp word [RESP], 0x011C
    jne .bad
    cmp word [RESP + 2], 0x2000
    jne .bad
    cmp byte [RESP + 7], 0x02
    jne .bad
    pop ecx
    dec ecx
    jnz .txn
    jmp finish
.short:
    mov al, 'S'
    jmp fail
.bad:
    mov al, 'D'
    jmp fail

; AL: what failed.
fail:
    mov ah, al
    mov dx, 0x402
    mov al, 'E'
    out dx, al
    mov al, ah
    out dx, al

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

    times 0x10000 - 16 - ($ - $$) db 0xF4
bits 16
reset_vector:
    jmp 0xF000:start16
    times 0x10000 - ($ - $$) db 0xF4
