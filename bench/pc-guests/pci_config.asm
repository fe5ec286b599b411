; Firmware image (-bios, 64 KiB) that times nothing itself: it enters
; 32-bit protected mode, runs one loop of guest accesses, then resets the
; machine through 0xCF9 (with -no-reboot the engine ends). The host times
; whole runs and subtracts the run without a loop. A failed check writes
; 'E' and a letter to port 0x402 (isa-debugcon) before the reset.
;
; The bench patches the parameter block at the start of the image:
;   +4  variant: 0 no loop, 1 configuration read through 0xCF8/0xCFC,
;               2 read of the port at +16, 3 configuration read through
;               MMCONFIG (Q35: PCIEXBAR is set to 0xB0000000 first),
;               4 read of an unused MMIO address, 5 read of the PM timer
;               at the port at +16 (PIIX4 PM at 0xB000 and ICH9 PM at
;               0x600 are enabled first), 6 write of an unused MMIO
;               address, 7 MSI of edu (slot 5) raised through its BAR,
;               8 fw_cfg DMA of the setup, kernel and initrd items,
;               9 pattern DMA of iommu-testdev (slot 6), 10 MSI-X vector 0
;               of rocker (slot 7) raised through its test interrupt
;               register
;   +8  loop count (per vCPU)
;   +12 vCPUs that run the loop (variants 0, 2 and 5; 1 or more)
;   +16 port of variants 2 and 5
;   +20 variant 9: 1 builds VT-d tables and turns translation on;
;       variant 7: 1 sends edu's MSI in remappable format through a VT-d
;       interrupt remapping entry
;   +24 variant 9: page mask; iteration i starts at page (i * n) & mask,
;       n the pages of one transfer
;   +28 variant 9: bytes of one transfer (4 if 0)
bits 16
org 0xF0000

params:
    db "PCIB"
variant: dd 0
count: dd 1000
cpus: dd 1
port: dd 0x2F00
iommu: dd 0
page_mask: dd 0
dma_len: dd 4

UNUSED_MMIO equ 0xD0000000
MMCONFIG equ 0xB0000000
APIC equ 0xFEE00000
EDU_BAR equ 0xC0000000
ITD_BAR equ 0xC0200000
ROCKER_BAR equ 0xC0400000
ROCKER_MSIX equ 0xC0402000
VTD equ 0xFED90000
DONE equ 0x500          ; APs that finished
STACKS equ 0x504        ; next AP stack index
DESC equ 0x600          ; fw_cfg DMA descriptor
VTD_ROOT equ 0x100000
VTD_CTX equ 0x101000
VTD_L4 equ 0x102000
VTD_L3 equ 0x103000
VTD_L2 equ 0x104000
VTD_L1 equ 0x105000     ; eight tables: 4096 pages from IOVA 1 GiB
VTD_IRT equ 0x300000    ; interrupt remapping table, 16 entries
DMA_TARGET equ 0x1000000
ITD_SID equ 6 << 3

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
    mov ebx, [variant]
    cmp ebx, 5
    jne .no_pm
    call pm_setup
.no_pm:
    cmp dword [cpus], 1
    jbe .alone
    ; INIT then SIPI to every other processor; they start at ap_entry.
    mov dword [APIC + 0x310], 0
    mov dword [APIC + 0x300], 0x000C4500
    mov dword [APIC + 0x300], 0x000C4600 | ((ap_entry - $$ + 0xF0000) >> 12)
.alone:
    call run_variant
    ; Wait for the other vCPUs' loops.
    mov eax, [cpus]
    dec eax
.wait:
    cmp [DONE], eax
    jb .wait
    jmp finish

; Other processors: protected mode, a stack of their own, the same loop.
ap32:
    mov ax, 0x10
    mov ds, ax
    mov es, ax
    mov ss, ax
    mov eax, 1
    lock xadd [STACKS], eax
    shl eax, 12
    lea esp, [eax + 0x20000]
    call run_variant
    lock inc dword [DONE]
.halt:
    hlt
    jmp .halt

run_variant:
    mov ecx, [count]
    mov ebx, [variant]
    cmp ebx, 1
    je cf8_loop
    cmp ebx, 2
    je port_loop
    cmp ebx, 3
    je mmcfg_setup
    cmp ebx, 4
    je mmio_loop
    cmp ebx, 5
    je port_loop
    cmp ebx, 6
    je mmio_write_loop
    cmp ebx, 7
    je edu_msi
    cmp ebx, 8
    je fw_cfg_dma
    cmp ebx, 9
    je itd_dma
    cmp ebx, 10
    je rocker_msix
    ret

cf8_loop:
    mov dx, 0xCF8
    mov eax, 0x80000000
    out dx, eax
    mov dx, 0xCFC
    in eax, dx
    dec ecx
    jnz cf8_loop
    ret

port_loop:
    mov dx, [port]
.loop:
    in eax, dx
    dec ecx
    jnz .loop
    ; The PM timer is a 24-bit counter: all ones is nothing decoding there.
    cmp ebx, 5
    jne .done
    cmp eax, 0xFFFFFFFF
    je .error
.done:
    ret
.error:
    mov al, 'p'
    jmp fail

mmcfg_setup:
    ; PCIEXBAR (MCH register 0x60): base 0xB0000000, 256 buses, enabled.
    mov eax, 0x80000064
    xor edx, edx
    call cfg_write
    mov eax, 0x80000060
    mov edx, MMCONFIG | 1
    call cfg_write
mmcfg_loop:
    mov eax, [MMCONFIG]
    dec ecx
    jnz mmcfg_loop
    ret

mmio_loop:
    mov eax, [UNUSED_MMIO]
    dec ecx
    jnz mmio_loop
    ret

mmio_write_loop:
    mov dword [UNUSED_MMIO], 1
    dec ecx
    jnz mmio_write_loop
    ret

; PIIX4 PM (00:01.3): PMBA 0xB000, PMREGMISC I/O enable. ICH9 LPC
; (00:1f.0): PMBASE 0x600, ACPI_CNTL ACPI_EN. Each is a no-op on the
; other board (no function there).
pm_setup:
    mov eax, 0x80000B40
    mov edx, 0xB001
    call cfg_write
    mov dx, 0xCF8
    mov eax, 0x80000B80
    out dx, eax
    mov dx, 0xCFC
    mov al, 1
    out dx, al
    mov eax, 0x8000F840
    mov edx, 0x601
    call cfg_write
    mov dx, 0xCF8
    mov eax, 0x8000F844
    out dx, eax
    mov dx, 0xCFC
    mov al, 0x80
    out dx, al
    ret

; Configuration write of EDX at address EAX (0x80000000 | bdf | reg).
cfg_write:
    push edx
    mov dx, 0xCF8
    out dx, eax
    pop eax
    mov dx, 0xCFC
    out dx, eax
    ret

; Configuration read at address EAX into EAX.
cfg_read:
    mov dx, 0xCF8
    out dx, eax
    mov dx, 0xCFC
    in eax, dx
    ret

; edu at 00:05.0: BAR0, memory and bus master on, its MSI (64-bit
; capability, the first in the list) aimed at the local APIC with vector
; 0x41. The APIC is software-enabled and interrupts stay off: each raise
; sets the vector in the IRR, the guest never takes it.
edu_msi:
    push ecx
    mov eax, 0x80002810
    mov edx, EDU_BAR
    call cfg_write
    mov eax, 0x80002804
    mov edx, 6
    call cfg_write
    mov eax, 0x80002834
    call cfg_read
    movzx esi, al
    mov ebp, APIC
    mov edi, 0x41
    cmp dword [iommu], 0
    je .direct
    ; Handle 0, no subhandle: entry 0 gives vector 0x41 to APIC 0.
    call vtd_ir_setup
    mov ebp, APIC | 0x10
    xor edi, edi
.direct:
    lea eax, [esi + 0x80002804]
    mov edx, ebp
    call cfg_write
    lea eax, [esi + 0x80002808]
    xor edx, edx
    call cfg_write
    lea eax, [esi + 0x8000280C]
    mov edx, edi
    call cfg_write
    lea eax, [esi + 0x80002800]
    call cfg_read
    cmp al, 5
    jne .no_msi
    or eax, 0x10000
    mov edx, eax
    lea eax, [esi + 0x80002800]
    call cfg_write
    mov dword [APIC + 0xF0], 0x1FF
    pop ecx
.loop:
    mov dword [EDU_BAR + 0x60], 1
    dec ecx
    jnz .loop
    ; Vector 0x41 waits in the IRR, and no remapping fault was recorded.
    test dword [APIC + 0x220], 2
    jz .lost
    cmp dword [iommu], 0
    je .done
    test dword [VTD + 0x34], 0xFF
    jnz .lost
.done:
    ret
.lost:
    mov al, 'i'
    jmp fail
.no_msi:
    pop ecx
    mov al, 'm'
    jmp fail

; rocker at 00:07.0: registers (BAR 0) and the MSI-X table (BAR 1),
; memory and bus master on, table entry 0 aimed at the local APIC with
; vector 0x41 and unmasked, MSI-X on (its only capability, the head of
; the list). Each write of vector number 0 to the test interrupt register
; sends the message; as with edu the vector only sets the IRR.
rocker_msix:
    push ecx
    mov eax, 0x80003810
    mov edx, ROCKER_BAR
    call cfg_write
    mov eax, 0x80003814
    mov edx, ROCKER_MSIX
    call cfg_write
    mov eax, 0x80003804
    mov edx, 6
    call cfg_write
    mov eax, 0x80003834
    call cfg_read
    movzx esi, al
    lea eax, [esi + 0x80003800]
    call cfg_read
    cmp al, 0x11
    jne .no_msix
    or eax, 0x80000000
    mov edx, eax
    lea eax, [esi + 0x80003800]
    call cfg_write
    mov dword [ROCKER_MSIX + 0], APIC
    mov dword [ROCKER_MSIX + 4], 0
    mov dword [ROCKER_MSIX + 8], 0x41
    mov dword [ROCKER_MSIX + 12], 0
    mov dword [APIC + 0xF0], 0x1FF
    pop ecx
.loop:
    mov dword [ROCKER_BAR + 0x20], 0
    dec ecx
    jnz .loop
    test dword [APIC + 0x220], 2
    jz .lost
    ret
.lost:
    mov al, 'i'
    jmp fail
.no_msix:
    pop ecx
    mov al, 'x'
    jmp fail

; A 32-bit fw_cfg item (little-endian) through the selector and data
; ports: AX = key; EAX out.
fw_cfg_u32:
    mov dx, 0x510
    out dx, ax
    mov dx, 0x511
    xor ebx, ebx
.byte:
    in al, dx
    mov [DESC + 16 + ebx], al
    inc ebx
    cmp ebx, 4
    jb .byte
    mov eax, [DESC + 16]
    ret

; One DMA read: EAX = key, EBX = length, EDI = guest address.
fw_cfg_read_dma:
    shl eax, 16
    or eax, 0x0A            ; select + read
    bswap eax
    mov [DESC], eax
    bswap ebx
    mov [DESC + 4], ebx
    mov dword [DESC + 8], 0
    bswap edi
    mov [DESC + 12], edi
    mov dx, 0x514
    xor eax, eax
    out dx, eax
    mov dx, 0x518
    mov eax, DESC
    bswap eax
    out dx, eax
    cmp dword [DESC], 0
    jne .error
    ret
.error:
    mov al, 'f'
    jmp fail

; Reads the setup, kernel and initrd items by DMA, COUNT times each.
fw_cfg_dma:
    push ecx
    mov ax, 0x17
    call fw_cfg_u32
    push eax
    mov ax, 0x08
    call fw_cfg_u32
    push eax
    mov ax, 0x0B
    call fw_cfg_u32
    push eax
    ; [esp] initrd size, [esp+4] kernel size, [esp+8] setup size, [esp+12] count
.loop:
    mov eax, 0x18
    mov ebx, [esp + 8]
    mov edi, 0x20000
    call fw_cfg_read_dma
    mov eax, 0x11
    mov ebx, [esp + 4]
    mov edi, 0x200000
    call fw_cfg_read_dma
    mov eax, 0x12
    mov ebx, [esp]
    mov edi, 0x2000000
    call fw_cfg_read_dma
    dec dword [esp + 12]
    jnz .loop
    add esp, 16
    ret

; iommu-testdev at 00:06.0: BAR0, memory and bus master on; with [iommu]
; the VT-d tables map IOVA 1 GiB + n pages to DMA_TARGET + n pages
; (4-level, domain 1) and translation is on. Each iteration writes
; [dma_len] bytes from page (i * n) & mask and the device checks them at its guest
; physical address. With a length of several pages each transfer takes
; the next pages.
itd_dma:
    push ecx
    mov eax, 0x80003010
    mov edx, ITD_BAR
    call cfg_write
    mov eax, 0x80003004
    mov edx, 6
    call cfg_write
    mov ebp, DMA_TARGET
    cmp dword [iommu], 0
    je .tables_done
    call vtd_setup
    mov ebp, 0x40000000
.tables_done:
    pop ecx
    mov dword [ITD_BAR + 0x08], 0
    mov dword [ITD_BAR + 0x20], 0
    mov eax, [dma_len]
    test eax, eax
    jnz .len
    mov eax, 4
.len:
    mov [ITD_BAR + 0x0C], eax
    add eax, 0xFFF
    shr eax, 12
    mov edi, eax            ; pages of one transfer
    xor esi, esi
.loop:
    mov eax, esi
    imul eax, edi
    and eax, [page_mask]
    shl eax, 12
    lea edx, [eax + ebp]
    mov [ITD_BAR + 0x04], edx
    add eax, DMA_TARGET
    mov [ITD_BAR + 0x1C], eax
    mov dword [ITD_BAR + 0x14], 1
    mov eax, [ITD_BAR]
    inc esi
    dec ecx
    jnz .loop
    cmp dword [ITD_BAR + 0x10], 0
    jne .error
    ret
.error:
    mov al, 'd'
    jmp fail

vtd_setup:
    mov edi, VTD_ROOT
    mov ecx, (VTD_L1 + 8 * 0x1000 - VTD_ROOT) / 4
    xor eax, eax
    rep stosd
    mov dword [VTD_ROOT], VTD_CTX | 1
    mov dword [VTD_CTX + ITD_SID * 16], VTD_L4 | 1
    mov dword [VTD_CTX + ITD_SID * 16 + 8], (1 << 8) | 2
    mov dword [VTD_L4], VTD_L3 | 3
    mov dword [VTD_L3 + 8], VTD_L2 | 3
    xor ecx, ecx
.l2:
    mov eax, ecx
    shl eax, 12
    add eax, VTD_L1 | 3
    mov [VTD_L2 + ecx * 8], eax
    inc ecx
    cmp ecx, 8
    jb .l2
    xor ecx, ecx
.l1:
    mov eax, ecx
    shl eax, 12
    add eax, DMA_TARGET | 3
    mov [VTD_L1 + ecx * 8], eax
    inc ecx
    cmp ecx, 4096
    jb .l1
    mov dword [VTD + 0x20], VTD_ROOT
    mov dword [VTD + 0x24], 0
    mov dword [VTD + 0x18], 0x40000000
.srtp:
    test dword [VTD + 0x1C], 0x40000000
    jz .srtp
    mov dword [VTD + 0x18], 0x80000000
.te:
    test dword [VTD + 0x1C], 0x80000000
    jz .te
    ret

vtd_ir_setup:
    push ecx
    mov edi, VTD_IRT
    mov ecx, 16 * 4
    xor eax, eax
    rep stosd
    pop ecx
    mov dword [VTD_IRT], 0x00410001
    mov dword [VTD + 0xB8], VTD_IRT | 3
    mov dword [VTD + 0xBC], 0
    mov dword [VTD + 0x18], 0x01000000
.sirtp:
    test dword [VTD + 0x1C], 0x01000000
    jz .sirtp
    mov dword [VTD + 0x18], 0x02000000
.ire:
    test dword [VTD + 0x1C], 0x02000000
    jz .ire
    ret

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
