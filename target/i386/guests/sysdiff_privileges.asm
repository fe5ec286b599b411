; 32-bit protected mode privilege transfers, started in real mode at
; 0:0x1000: IRETD to CPL 3, a call gate to CPL 0 with one parameter and a
; far return releasing it on both stacks, a trap gate from CPL 3, #GP from
; CPL 3 (CLI, INT through a gate of DPL 0), a task switch by a far call to a
; TSS and the nested return by IRETD, SYSENTER to CPL 0 and SYSEXIT back,
; then a last trap gate that halts.
; Results go to 0x3000.
bits 16
org 0x1000
%include "idt-gate.inc"

RES     equ 0x3000
IDT     equ 0x4000
TSS1    equ 0x7000
TSS2    equ 0x7100

    enter_protected_mode idtr, pm

bits 32
; Installs the 32-bit gate of vector EDI with handler ESI and attributes DX.
set_gate:
    lea edi, [IDT + edi * 8]
    mov eax, esi
    mov [edi], ax
    mov word [edi + 2], 0x08
    mov [edi + 4], dx
    shr eax, 16
    mov [edi + 6], ax
    ret

pm:
    mov ax, 0x10
    mov ds, ax
    mov es, ax
    mov ss, ax
    mov fs, ax
    mov gs, ax
    mov esp, 0x8000
    mov dword [TSS1 + 4], 0x9000        ; ESP0
    mov dword [TSS1 + 8], 0x10          ; SS0
    mov word [TSS1 + 0x66], 0x68
    mov dword [TSS2 + 0x20], task2      ; EIP
    mov dword [TSS2 + 0x24], 2          ; EFLAGS
    mov dword [TSS2 + 0x38], 0x7800     ; ESP
    mov dword [TSS2 + 0x4c], 0x08       ; CS
    mov dword [TSS2 + 0x48], 0x10       ; ES
    mov dword [TSS2 + 0x50], 0x10       ; SS
    mov dword [TSS2 + 0x54], 0x10       ; DS
    mov dword [TSS2 + 0x58], 0x10       ; FS
    mov dword [TSS2 + 0x5c], 0x10       ; GS
    mov word [TSS2 + 0x66], 0x68
    mov ax, 0x28
    ltr ax
    ; Call gate 0x30: DPL 3, one parameter, to gate_target.
    mov eax, gate_target
    mov [gdt + 0x30], ax
    mov word [gdt + 0x32], 0x08
    mov word [gdt + 0x34], 0xec01
    shr eax, 16
    mov [gdt + 0x36], ax
    mov edi, 13
    mov esi, gp_handler
    mov edx, 0x8e00                     ; interrupt gate, DPL 0
    call set_gate
    mov edi, 0x40
    mov esi, trap40
    mov edx, 0xef00                     ; trap gate, DPL 3
    call set_gate
    mov edi, 0x41
    mov esi, trap40
    mov edx, 0x8f00                     ; trap gate, DPL 0
    call set_gate
    mov edi, 0x42
    mov esi, finish
    mov edx, 0xef00
    call set_gate
    ; SYSENTER: CS 0x08 (SS 0x10), ESP 0x8800, EIP sysenter_entry.
    mov ecx, 0x174
    mov eax, 0x08
    xor edx, edx
    wrmsr
    mov ecx, 0x175
    mov eax, 0x8800
    wrmsr
    mov ecx, 0x176
    mov eax, sysenter_entry
    wrmsr
    ; To CPL 3.
    push 0x23
    push 0xa000
    push 0x2
    push 0x1b
    push user
    iretd

user:
    mov ax, 0x23                        ; DS and ES were nulled
    mov ds, ax
    mov es, ax
    push dword 0x1234
    call 0x33:0                         ; through the call gate
    mov [RES + 0x00], eax
    mov [RES + 0x3c], esp
    int 0x40
    cli                                 ; #GP
    int 0x41                            ; #GP: the gate has DPL 0
    call 0x3b:0                         ; task switch
    mov [RES + 0x38], esp
    mov ecx, 0xa000 - 0x10              ; the stack and the return for SYSEXIT
    mov edx, after_sysexit
    sysenter
after_sysexit:
    mov [RES + 0x48], esp
    mov [RES + 0x4c], cs
    int 0x42

gate_target:
    mov eax, [esp + 4]
    mov [RES + 0x04], eax               ; caller CS
    mov eax, [esp + 8]
    mov [RES + 0x08], eax               ; the copied parameter
    mov eax, [esp + 16]
    mov [RES + 0x0c], eax               ; caller SS
    mov [RES + 0x10], esp
    mov eax, 0x600d
    retf 4

trap40:
    mov eax, [esp + 4]
    mov [RES + 0x14], eax               ; CS
    mov [RES + 0x18], esp
    iretd

gp_handler:
    pop eax                             ; error code
    mov ecx, [RES + 0x1c]
    mov [RES + 0x20 + ecx * 4], eax
    inc dword [RES + 0x1c]
    mov ebx, [esp]
    mov ecx, 1
    cmp byte [ebx], 0xcd
    jne .skip
    mov ecx, 2
.skip:
    add [esp], ecx
    iretd

sysenter_entry:
    mov [RES + 0x40], esp               ; 0x8800
    mov [RES + 0x44], ss
    sysexit

task2:
    mov eax, [TSS2]
    mov [RES + 0x28], eax               ; back link
    str word [RES + 0x2c]
    pushfd
    pop eax
    mov [RES + 0x30], eax               ; NT set
    iretd                               ; back to the first task

finish:
    mov edi, [esp + 4]                  ; CS
    mov esi, esp
    str word [RES + 0x34]
    hlt

align 8
gdt:
    dq 0
    dq 0x00cf9b000000ffff               ; 0x08 code
    dq 0x00cf93000000ffff               ; 0x10 data
    dq 0x00cffb000000ffff               ; 0x18 user code
    dq 0x00cff3000000ffff               ; 0x20 user data
    dq 0x0000890070000067               ; 0x28 TSS at 0x7000
    dq 0                                ; 0x30 call gate, built at run time
    dq 0x0000e90071000067               ; 0x38 TSS at 0x7100, DPL 3
gdt_end:

    gdtr_and_idtr32 idtr, IDT
