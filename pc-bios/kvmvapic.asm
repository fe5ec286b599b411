; kvmvapic.bin: task-priority (TPR) handlers for 32-bit Windows kernels.
;
; At POST the BIOS runs the init entry, which tells the vAPIC device (port
; 0x7E, 16-bit write) where the ROM state block lies: the written value is
; the block's offset inside the 512-byte block of the `out` instruction, so
; both the instruction and the state block stay in the first 512 bytes.
;
; Later the device rewrites the kernel's TPR instructions into calls of the
; handlers below, at their virtual addresses in the kernel's mapping of the
; ROM. The state block gives the device the link address of the block
; (`vaddr`), the relocation list (every word of the block that holds an
; address, as offsets from the block), the VAPIC area (64 slots of 128 bytes,
; one per CPU) and the two handler sets: `up` for a single CPU (always slot
; 0) and `mp` (slot of the CPU number in the kernel's processor block, byte
; 0x51 at FS).
;
; A VAPIC slot holds, as the local APIC keeps it: byte 0 TPR, byte 1 highest
; in-service priority class, byte 3 highest pending vector, byte 4 enabled.
; The handlers use the slot when it is enabled. When it is not, they first
; ask the device to (re-)activate with a 1-byte write to port 0x7E and then,
; if the slot is still off, access the real TPR through `real_tpr_addr` with
; a register-indirect instruction (never one of the patchable forms, and
; preceded by no-ops so that a backwards decode does not match either).
; After lowering the TPR below a pending interrupt they ask the device to
; re-evaluate with a hypercall that the device turns into a 32-bit write to
; port 0x7E. All handlers keep every register and flag of the patched
; instruction and run with interrupts off so that the CPU number stays valid.

        bits 16
        org 0

VAPIC_SLOT_SHIFT        equ 7
VAPIC_SLOTS             equ 64
VAPIC_SIZE              equ VAPIC_SLOTS << VAPIC_SLOT_SHIFT
SLOT_TPR                equ 0
SLOT_ISR                equ 1
SLOT_IRR                equ 3
SLOT_ENABLED            equ 4
KPCR_NUMBER             equ 0x51        ; CPU number in the processor block

; Handler names by destination register (get_tpr_N, N = register number).
%define up_get_tpr_eax up_get_tpr_0
%define up_get_tpr_ecx up_get_tpr_1
%define up_get_tpr_edx up_get_tpr_2
%define up_get_tpr_ebx up_get_tpr_3
%define up_get_tpr_esp up_get_tpr_4
%define up_get_tpr_ebp up_get_tpr_5
%define up_get_tpr_esi up_get_tpr_6
%define up_get_tpr_edi up_get_tpr_7
%define mp_get_tpr_eax mp_get_tpr_0
%define mp_get_tpr_ecx mp_get_tpr_1
%define mp_get_tpr_edx mp_get_tpr_2
%define mp_get_tpr_ebx mp_get_tpr_3
%define mp_get_tpr_esp mp_get_tpr_4
%define mp_get_tpr_ebp mp_get_tpr_5
%define mp_get_tpr_esi mp_get_tpr_6
%define mp_get_tpr_edi mp_get_tpr_7

rom_start:
        db 0x55, 0xAA
        db 0                            ; length in 512-byte units
        jmp short rom_init
        db 0                            ; checksum byte (offset 6)
        times 0x18 - ($ - rom_start) db 0
        dw 0                            ; no PCI data structure
        dw 0                            ; no PnP header

rom_init:
        push ax
        mov ax, rom_state - rom_start
        out 0x7E, ax                    ; report the state block
        pop ax
        retf

        align 16, db 0
; Guest ROM state block (124 bytes).
rom_state:
        db 'kvm aPiC'
state_vaddr:            dd rom_state    ; link address of this block
state_fixup_start:      dd fixups
state_fixup_end:        dd fixups_end
state_vapic_vaddr:      dd vapic_area
state_vapic_size:       dd VAPIC_SIZE
state_vcpu_shift:       dd VAPIC_SLOT_SHIFT
state_real_tpr_addr:    dd 0            ; written by the device
state_up:
        dd up_set_tpr, up_set_tpr_eax
        dd up_get_tpr_eax, up_get_tpr_ecx, up_get_tpr_edx, up_get_tpr_ebx
        dd up_get_tpr_esp, up_get_tpr_ebp, up_get_tpr_esi, up_get_tpr_edi
        dd up_get_tpr_stack
state_mp:
        dd mp_set_tpr, mp_set_tpr_eax
        dd mp_get_tpr_eax, mp_get_tpr_ecx, mp_get_tpr_edx, mp_get_tpr_ebx
        dd mp_get_tpr_esp, mp_get_tpr_ebp, mp_get_tpr_esi, mp_get_tpr_edi
        dd mp_get_tpr_stack
state_end:

%if state_end - rom_state != 124
%error "the ROM state block must be 124 bytes"
%endif

; Relocation list: offsets (from the block) of the words holding addresses.
fixups:
        dd state_vaddr - rom_state
        dd state_fixup_start - rom_state
        dd state_fixup_end - rom_state
        dd state_vapic_vaddr - rom_state
%assign i 0
%rep 22
        dd state_up - rom_state + i * 4
%assign i i + 1
%endrep
fixups_end:

%if fixups_end - rom_start > 512
%error "state block and relocations must lie in the first 512 bytes"
%endif

        bits 32

; Handler frames: pushfd + pushad = 36 bytes above the return address.
FRAME                   equ 36
; Offset of register number r (0 EAX .. 7 EDI) in the pushad frame.
%define PUSHAD_SLOT(r) (28 - 4 * (r))

; Sets ECX to this CPU's slot and EDX to the state block (runtime
; addresses, found position-independently). %1 is up or mp.
%macro LOCATE 1
        call %%here
%%here:
        pop edx
        sub edx, %%here - rom_state
%ifidn %1, up
        lea ecx, [edx + vapic_area - rom_state]
%else
        movzx ecx, byte [fs:KPCR_NUMBER]
        cmp ecx, VAPIC_SLOTS
        jb %%in_range
        xor ecx, ecx                    ; not ours: use the real TPR
        jmp %%located
%%in_range:
        shl ecx, VAPIC_SLOT_SHIFT
        lea ecx, [edx + ecx + vapic_area - rom_state]
%%located:
%endif
%endmacro

; The handlers of one set (%1 = up or mp).
%macro HANDLERS 1
%1_read:
        LOCATE %1
        jmp tpr_read
%1_write:
        LOCATE %1
        jmp tpr_write

; mov [tpr], r32 became push r32; call set_tpr.
%1_set_tpr:
        pushfd
        pushad
        cli
        mov eax, [esp + FRAME + 4]
        call %1_write
        popad
        popfd
        ret 4

; mov [tpr], eax became call set_tpr_eax.
%1_set_tpr_eax:
        pushfd
        pushad
        cli
        call %1_write
        popad
        popfd
        ret

; mov r32, [tpr] became nop; call get_tpr[r].
%assign r 0
%rep 8
%1_get_tpr_ %+ r:
        pushfd
        pushad
        cli
        call %1_read
        mov [esp + PUSHAD_SLOT(r)], eax ; popad ignores the ESP slot
        popad
        popfd
        ret
%assign r r + 1
%endrep

; push [tpr] became push eax; call get_tpr_stack: the pushed EAX is
; replaced by the TPR, EAX itself comes back from the frame.
%1_get_tpr_stack:
        pushfd
        pushad
        cli
        call %1_read
        mov [esp + FRAME + 4], eax
        popad
        popfd
        ret
%endmacro

        HANDLERS up
        HANDLERS mp

; Returns the TPR in EAX. ECX = slot (0: none), EDX = state block.
tpr_read:
        call slot_ready
        jz .real
        movzx eax, byte [ecx + SLOT_TPR]
        ret
.real:
        mov edx, [edx + state_real_tpr_addr - rom_state]
        xor eax, eax
        test edx, edx
        jz .done
        times 8 nop
        mov eax, [edx]
.done:
        ret

; Sets the TPR to EAX. ECX = slot (0: none), EDX = state block.
tpr_write:
        call slot_ready
        jz .real
        mov [ecx + SLOT_TPR], al
        ; Priority now: the higher class of TPR and in-service interrupt.
        and al, 0xF0
        mov ah, [ecx + SLOT_ISR]
        and ah, 0xF0
        cmp al, ah
        jae .priority
        mov al, ah
.priority:
        mov dl, [ecx + SLOT_IRR]
        and dl, 0xF0
        cmp dl, al
        jbe .done
        ; A pending interrupt became deliverable: mov eax, 1; vmcall.
        ; The device turns the last three bytes into nop; out 0x7E, eax.
        db 0xB8, 0x01, 0x00, 0x00, 0x00, 0x0F, 0x01, 0xC1
        ret
.real:
        mov edx, [edx + state_real_tpr_addr - rom_state]
        test edx, edx
        jz .done
        times 8 nop
        mov [edx], eax
.done:
        ret

; ZF clear when ECX is a slot that is enabled. A disabled slot first gets
; one activation request (1-byte write to port 0x7E). Keeps EAX.
slot_ready:
        test ecx, ecx
        jz .off
        cmp byte [ecx + SLOT_ENABLED], 0
        jne .on
        out 0x7E, al                    ; ask the device to activate
        cmp byte [ecx + SLOT_ENABLED], 0
        ret
.off:
        cmp ecx, ecx                    ; ZF set
.on:
        ret

        align 128, db 0
; One 128-byte slot per CPU; written by the device and the local APIC.
vapic_area:
        times VAPIC_SIZE db 0
