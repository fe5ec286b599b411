; A 64 KiB BIOS image that calls the vmmouse wrongly many times through the
; backdoor port: each round an unknown mouse command, then a data request of
; 0 words (which also disables the mouse), then a read id to enable it again.
; A write of 0 to the debug-exit port 0x501 ends the run.
BITS 16
ORG 0

%define MAGIC 0x564d5868
%define COMMAND 41
%define DATA 39
%define ROUNDS 500

; backdoor command, argument in EBX
%macro BACKDOOR 2
    mov eax, MAGIC
    mov ebx, %2
    mov ecx, %1
    mov edx, 0x5658
    in eax, dx
%endmacro

start:
    cli
    xor ax, ax
    mov ds, ax
    mov ss, ax
    mov sp, 0x7000

    mov si, ROUNDS
.round:
    BACKDOOR COMMAND, 0x12345678        ; no such mouse command
    BACKDOOR DATA, 0                    ; nothing to read: disables
    BACKDOOR COMMAND, 0x45414552        ; read id: enabled again
    dec si
    jnz .round

    mov dx, 0x501
    mov al, 0
    out dx, al
.halt:
    hlt
    jmp .halt

    times 0xfff0 - ($ - $$) db 0
reset:
    jmp 0xf000:start
    times 0x10000 - ($ - $$) db 0
