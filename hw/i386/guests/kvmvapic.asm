; A 64 KiB BIOS image that plays a 32-bit kernel for the TPR patching
; device. It loads "genroms/kvmvapic.bin" from fw_cfg to 0x90000 and calls
; its init entry (which reports the ROM state block on port 0x7E), then
; enters paged protected mode with the kernel's layout: low memory also at
; 0x80000000, the APIC page at 0xFFE00000, FS on a processor block whose
; self pointer (+0x1C) is its own address and CPU number (+0x51) is 0.
; Each TPR instruction site runs once (an APIC access the device patches),
; the image waits until the site's code changed and runs it again (now a
; call into the ROM). Everything it learns goes to the debug console at
; port 0x402; then it writes 0 to the debug-exit port 0x501.
;
; Debug console records, in order:
;   3 bytes   the ROM's hypercall after init (B8 01 00 00 00 is followed by these)
;   per site: site address (4), its first 10 bytes after patching (10),
;             result of the first run (4), result of the second run (4)
;   1 byte    first byte of the low-address site (never patched)
;   4 bytes   real_tpr_addr in the ROM state block
BITS 16
ORG 0

ROM_SEG     equ 0x9000
KBASE       equ 0x80003000         ; kernel code: physical 0x3000
TPR         equ 0xFFE00080
DEBUGCON    equ 0x402

start:
    cli
    xor ax, ax
    mov ss, ax
    mov es, ax
    mov sp, 0x7000
    mov ax, 0xf000
    mov ds, ax
    ; fw_cfg file directory
    mov dx, 0x510
    mov ax, 0x19
    out dx, ax
    call read_be32
    mov ebp, eax
.entry:
    test ebp, ebp
    jz fail16
    dec ebp
    call read_be32
    mov [es:0x600], eax            ; size
    call read_be32
    shr eax, 16
    mov [es:0x604], ax             ; select
    mov di, 0x610
    mov cx, 56
    mov dx, 0x511
.name:
    in al, dx
    stosb
    loop .name
    mov si, rom_name
    mov di, 0x610
    mov cx, rom_name_len
    repe cmpsb
    jne .entry
    ; read the ROM
    mov ax, [es:0x604]
    mov dx, 0x510
    out dx, ax
    mov ax, ROM_SEG
    mov es, ax
    xor di, di
    mov ecx, [ss:0x600]
    mov dx, 0x511
.rom:
    in al, dx
    stosb
    dec ecx
    jnz .rom
    call ROM_SEG:3                 ; the ROM's init entry
    ; the ROM's hypercall after the device prepared it
    xor si, si
.scan:
    cmp dword [es:si], 0x000001B8
    jne .next
    cmp byte [es:si + 4], 0
    je .found
.next:
    inc si
    cmp si, 0x4000
    jb .scan
    jmp fail16
.found:
    mov dx, DEBUGCON
    mov al, [es:si + 5]
    out dx, al
    mov al, [es:si + 6]
    out dx, al
    mov al, [es:si + 7]
    out dx, al
    ; copy the kernel to 0x3000
    mov ax, 0x300
    mov es, ax
    xor di, di
    mov si, kcode_start
    mov cx, kcode_end - kcode_start
    rep movsb
    ; processor block at 0x1000
    xor ax, ax
    mov es, ax
    mov di, 0x1000
    mov cx, 0x100
    rep stosb
    mov dword [es:0x101C], 0x80001000
    ; page directory at 0x2000: 4 MiB pages
    mov di, 0x2000
    xor eax, eax
    mov cx, 1024
    rep stosd
    mov dword [es:0x2000], 0x83
    mov dword [es:0x2000 + 512 * 4], 0x83
    mov dword [es:0x2000 + 1023 * 4], 0xFEC00093
    lgdt [gdtr]
    mov eax, cr4
    or eax, 0x10
    mov cr4, eax
    mov eax, 0x2000
    mov cr3, eax
    mov eax, cr0
    or eax, 0x80000001
    mov cr0, eax
    jmp dword 0x08:KBASE

fail16:
    mov dx, 0x501
    mov al, 1
    out dx, al
    hlt

read_be32:
    push cx
    push dx
    mov dx, 0x511
    mov cx, 4
    xor eax, eax
.b:
    shl eax, 8
    in al, dx
    loop .b
    pop dx
    pop cx
    ret

rom_name: db "genroms/kvmvapic.bin", 0
rom_name_len equ $ - rom_name

    align 8
gdt:
    dq 0
    dq 0x00CF9A000000FFFF          ; 0x08 flat code
    dq 0x00CF92000000FFFF          ; 0x10 flat data
    dw 0xFFFF, 0x1000              ; 0x18 FS: base 0x80001000
    db 0x00, 0x92, 0xCF, 0x80
gdt_end:
gdtr:
    dw gdt_end - gdt - 1
    dd 0xF0000 + gdt

; ---------------------------------------------------------------------------
; The kernel (position independent, runs at KBASE; the same bytes are at
; 0x3000 too).
BITS 32
%define K(l) (KBASE + (l) - kcode_start)
%define LOW(l) (0x3000 + (l) - kcode_start)

kcode_start:
    mov ax, 0x10
    mov ds, ax
    mov es, ax
    mov ss, ax
    mov ax, 0x18
    mov fs, ax
    mov esp, 0x80007000
    ; below 0x80000000: reported but never patched
    mov eax, LOW(site_low)
    call eax

%macro SITE 4                      ; site, first byte, input before run 1, before run 2
    mov edi, K(%1)
    mov byte [0x80000504], %2
    mov eax, %3
    mov ebx, eax
    call run_once
    mov [0x80000500], eax
    call wait_patch
    mov eax, %4
    mov ebx, eax
    call run_once
    call dump_eax
%endmacro
    SITE site1, 0xC7, 0, 0                       ; mov dword [TPR], 0x20
    SITE site2, 0xA1, 0, 0                       ; mov eax, [TPR]
    SITE site3, 0x89, 0x40, 0x50                 ; mov [TPR], ebx
    mov esi, TPR
    mov dword [esi], 0x60
    SITE site4, 0x8B, 0, 0                       ; mov ecx, [TPR]
    SITE site5, 0xFF, 0x22222222, 0x22222222     ; push dword [TPR]; pop edx
    SITE site6, 0xA3, 0x70, 0x80                 ; mov [TPR], eax

    mov eax, LOW(site_low)
    mov al, [eax]
    mov dx, DEBUGCON
    out dx, al
    ; real_tpr_addr in the ROM state block (block found by its signature)
    mov esi, 0x90000
.sig:
    cmp dword [esi], 'kvm '
    je .sig_found
    inc esi
    cmp esi, 0x91000
    jb .sig
.sig_found:
    mov eax, [esi + 32]
    call dump_eax
    mov dx, 0x501
    xor al, al
    out dx, al
.halt:
    hlt
    jmp .halt

; Runs the site at EDI (first byte at 0x80000504; EAX and EBX its inputs); the
; result in EAX: the register the site reads into, or for a store the TPR
; as the local APIC reads it (a register-indirect access, which the device
; never patches).
run_once:
    call edi
    cmp byte [0x80000504], 0xA1
    je .done
    cmp byte [0x80000504], 0x8B
    jne .n1
    mov eax, ecx
    ret
.n1:
    cmp byte [0x80000504], 0xFF
    jne .n2
    mov eax, edx
    ret
.n2:
    mov esi, TPR
    mov eax, [esi]
.done:
    ret

wait_patch:
    push eax
    mov ecx, 100000000
    mov al, [0x80000504]
.w:
    cmp [edi], al
    jne .patched
    loop .w
.patched:
    mov eax, edi
    call dump_eax
    mov esi, edi
    mov ecx, 10
    mov dx, DEBUGCON
    rep outsb
    mov eax, [0x80000500]
    call dump_eax
    pop eax
    ret

dump_eax:
    push esi
    push ecx
    push edx
    push eax
    mov esi, esp
    mov ecx, 4
    mov dx, DEBUGCON
    rep outsb
    pop eax
    pop edx
    pop ecx
    pop esi
    ret

site_low:
    mov eax, [TPR]
    ret
site1:
    mov dword [TPR], 0x20
    ret
site2:
    mov eax, [TPR]
    ret
site3:
    mov [TPR], ebx
    ret
site4:
    mov ecx, [TPR]
    ret
site5:
    push dword [TPR]
    pop edx
    ret
site6:
    mov [TPR], eax
    ret
kcode_end:

BITS 16
    times 0xfff0 - ($ - $$) db 0
reset:
    jmp 0xf000:start
    times 0x10000 - ($ - $$) db 0
