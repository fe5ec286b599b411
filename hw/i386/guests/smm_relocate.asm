; A 64 KiB BIOS image that relocates SMRAM the way firmware does and then
; uses it, reporting each step on the debug console (port 0x402):
;   'R'  the first SMI (port 0xB2) ran the handler at the default base
;        0x30000 + 0x8000 and stored the new base 0xA0000 in the save area;
;   'S'  with SMRAM closed again, a second SMI ran the handler copied to
;        0xA8000, which sees SMRAM and the state it saved at 0xAFE00;
;   'B'  RSM came back with the registers of the interrupted code; with
;        SMRAM closed and no VGA device, normal reads of 0xA0000-0xBFFFF
;        gave all ones and a normal write there did not reach SMRAM, as a
;        third SMI found;
;   'X'  something went wrong.
; The console gets the byte each handler left ('-' when it did not run),
; then 'B' or 'X': "RSB" when all went well.
; The board is told apart by the host bridge's device ID (i440FX 0x1237,
; Q35 MCH 0x29C0).
BITS 16
ORG 0

PMBASE equ 0x600

%macro cfg_addr 1
    mov eax, %1
    mov dx, 0xcf8
    out dx, eax
%endmacro

start:
    cli
    xor ax, ax
    mov ss, ax
    mov sp, 0x7000
    mov ds, ax
    mov dword [0x6000], '--'

    ; Which board: the host bridge's device ID.
    cfg_addr 0x80000000
    mov dx, 0xcfe
    in ax, dx
    mov [board], ax

    cmp ax, 0x29c0
    je .q35_smi
    ; i440FX: the PIIX4 PM function (00:01.3) raises SMIs for APM writes
    ; with bit 1 of its register 0x5B.
    cfg_addr 0x80000b58
    mov dx, 0xcfc
    in eax, dx
    or eax, 0x02000000
    out dx, eax
    jmp .smi_ready
.q35_smi:
    ; Q35: PM I/O at PMBASE through the LPC bridge (00:1F.0), ACPI on,
    ; and APMC_EN in SMI_EN.
    cfg_addr 0x8000f840
    mov dx, 0xcfc
    mov eax, PMBASE | 1
    out dx, eax
    cfg_addr 0x8000f844
    mov dx, 0xcfc
    mov al, 0x80
    out dx, al
    mov dx, PMBASE + 0x30
    in eax, dx
    or eax, 0x20
    out dx, eax
.smi_ready:

    ; The relocation handler at 0x38000.
    mov ax, 0x3800
    mov es, ax
    xor di, di
    mov si, reloc_handler
    mov cx, reloc_end - reloc_handler
    call copy_from_rom

    ; First SMI: relocation.
    mov al, 0
    out 0xb2, al
    cmp byte [0x6000], 'R'
    jne fail

    ; Open SMRAM (D_OPEN | G_SMRAME), copy the handler to 0xA8000, close
    ; it again (G_SMRAME only).
    mov bl, 0x4a
    call smram_write
    mov ax, 0xa800
    mov es, ax
    xor di, di
    mov si, smi_handler
    mov cx, smi_end - smi_handler
    call copy_from_rom
    mov bl, 0x0a
    call smram_write

    ; Second SMI, with registers the handler must give back.
    mov ebx, 0x12345678
    mov esi, 0x9abcdef0
    mov al, 0
    out 0xb2, al
    cmp ebx, 0x12345678
    jne fail
    cmp esi, 0x9abcdef0
    jne fail
    cmp byte [0x6001], 'S'
    jne fail
    ; Outside SMM, SMRAM is not RAM: with no device behind the closed
    ; window, neither the saved EBX nor what the handler wrote shows
    ; through, every read gives all ones, and writes go nowhere.
    mov ax, 0xa000
    mov es, ax
    cmp dword [es:0x7000], 0xffffffff
    jne fail
    cmp dword [es:0xffdc], 0xffffffff
    jne fail
    cmp dword [es:0xffe0], 0xffffffff
    jne fail
    mov dword [es:0x7000], 0x11111111
    cmp dword [es:0x7000], 0xffffffff
    jne fail
    ; A third SMI: the handler finds its mark of the second one at
    ; 0xA7000 untouched by the write above.
    mov ebx, 0x12345678
    mov al, 0
    out 0xb2, al
    cmp dword [0x6004], 0x5a5aa5a5
    jne fail

    mov al, 'B'
    jmp report

fail:
    mov al, 'X'
report:
    ; What each handler left, then the verdict.
    mov dx, 0x402
    mov ah, al
    mov al, [0x6000]
    out dx, al
    mov al, [0x6001]
    out dx, al
    mov al, ah
    out dx, al
.halt:
    hlt
    jmp .halt

; Writes BL to the board's SMRAM control register.
smram_write:
    cmp word [board], 0x29c0
    je .q35
    cfg_addr 0x80000070
    mov dx, 0xcfe
    jmp .write
.q35:
    cfg_addr 0x8000009c
    mov dx, 0xcfd
.write:
    mov al, bl
    out dx, al
    ret

; Copies CX bytes from the image (CS:SI) to ES:DI.
copy_from_rom:
    push ds
    push cs
    pop ds
    cld
    rep movsb
    pop ds
    ret

; Runs at 0x30000 + 0x8000 with CS = 0x3000: moves SMBASE to 0xA0000 in
; whichever save-area format the CPU used, says 'R' in RAM at 0x6000.
reloc_handler:
    mov eax, [cs:0xfefc]
    mov bx, 0xfef8
    cmp al, 0x64
    jne .fmt
    mov bx, 0xff00
.fmt:
    mov dword [cs:bx], 0xa0000
    xor ax, ax
    mov ds, ax
    mov byte [0x6000], 'R'
    rsm
reloc_end:

; Runs at 0xA0000 + 0x8000: the save area at 0xAFE00 must hold the value
; of EBX the guest had (32-bit format at 0x7FDC, 64-bit at 0x7FE0 from
; SMBASE + 0x8000); clobbers EBX and ESI, which RSM must restore, copies
; the dword at 0xA7000 to 0x6004, marks SMRAM there and says 'S' at 0x6001.
smi_handler:
    mov eax, [cs:0xfefc]
    mov bx, 0xffdc
    cmp al, 0x64
    jne .fmt
    mov bx, 0xffe0
.fmt:
    xor ax, ax
    mov ds, ax
    mov al, 'Y'
    cmp dword [cs:bx], 0x12345678
    jne .done
    mov al, 'S'
.done:
    mov [0x6001], al
    mov eax, [cs:0x7000]
    mov [0x6004], eax
    mov dword [cs:0x7000], 0x5a5aa5a5
    xor ebx, ebx
    xor esi, esi
    rsm
smi_end:

board: equ 0x6010

    times 0xfff0 - ($ - $$) db 0
reset_vector:
    jmp 0xf000:start
    times 0x10000 - ($ - $$) db 0
