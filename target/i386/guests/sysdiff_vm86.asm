; Virtual-8086 mode, started in real mode at 0:0x1000: protected mode, a
; TSS whose I/O bitmap allows port 0xe0 only, IRETD into virtual-8086 mode
; with IOPL 0. There CLI, IN from a denied port, INT n and PUSHF raise #GP
; to a 32-bit gate, which steps over them; IN from the allowed port runs;
; HLT ends the program through the same gate. Results go to 0x3000.
bits 16
org 0x1000
%include "idt-gate.inc"

RES     equ 0x3000
IDT     equ 0x4000
TSS     equ 0x7000

    enter_protected_mode idtr, pm

bits 32
pm:
    mov ax, 0x10
    mov ds, ax
    mov es, ax
    mov ss, ax
    mov esp, 0x8000
    mov dword [TSS + 4], 0x9000         ; ESP0
    mov dword [TSS + 8], 0x10           ; SS0
    mov word [TSS + 0x66], 0x68         ; the I/O bitmap
    mov edi, TSS + 0x68
    mov ecx, 0x20
    mov al, 0xff
    rep stosb
    mov byte [TSS + 0x68 + 0xe0 / 8], 0xfe
    mov ax, 0x18
    ltr ax
    idt_gate32 IDT, 13, gp_handler
    ; IRETD to virtual-8086 mode: GS, FS, DS, ES, SS, ESP, EFLAGS, CS, EIP.
    push 0
    push 0
    push 0
    push 0
    push 0x0900
    push 0x0700
    push 0x20002                        ; VM, IOPL 0
    mov eax, vm86_code
    shr eax, 4
    push eax
    push 0
    iretd

gp_handler:
    mov ax, 0x10                        ; the data segments came in null
    mov ds, ax
    pop eax                             ; error code
    mov ecx, [RES + 0x10]
    mov [RES + 0x20 + ecx * 4], eax
    inc dword [RES + 0x10]
    movzx ebx, word [esp + 4]           ; CS
    shl ebx, 4
    add ebx, [esp]                      ; the faulting instruction
    movzx eax, byte [ebx]
    cmp al, 0xf4
    je .finish
    mov ecx, 1
    cmp al, 0xe4
    je .two
    cmp al, 0xcd
    jne .step
.two:
    mov ecx, 2
.step:
    add [esp], ecx
    iretd
.finish:
    mov esi, [esp + 8]                  ; EFLAGS, VM set
    mov edi, [esp + 16]                 ; SS
    hlt

bits 16
align 16
vm86_code:
    cli                                 ; #GP
    in al, 0xe0                         ; allowed by the bitmap
    mov [RES], al
    in al, 0xe1                         ; #GP
    int 0x40                            ; #GP
    pushf                               ; #GP
    mov [RES + 4], sp
    hlt                                 ; #GP: the end

align 8
gdt:
    dq 0
    dq 0x00cf9b000000ffff               ; 0x08 code
    dq 0x00cf93000000ffff               ; 0x10 data
    dq 0x0000890070000088               ; 0x18 TSS at 0x7000 with its bitmap
gdt_end:

    gdtr_and_idtr32 idtr, IDT
