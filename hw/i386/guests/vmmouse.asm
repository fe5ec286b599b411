; A 64 KiB BIOS image that drives the vmmouse through the backdoor port as
; VMware's guest driver does. It writes the EAX of a status call while the
; mouse is off, enables it with read id (the id and the status around it),
; then for the absolute and then the relative mode asks for that mode,
; tells the host it waits (a write of 2, "crash kernel loaded", to the
; panic port 0x505), polls the status until a packet of four words is
; queued and reads it. Each value goes to the debug console (port 0x402)
; as 4 little-endian bytes; a packet as EAX, EBX, ECX, EDX. Last, a data
; request of 7 words disables the mouse (its status follows), and a write
; of 0 to the debug-exit port 0x501 ends the run.
BITS 16
ORG 0

%define MAGIC 0x564d5868
%define STATUS 40
%define COMMAND 41
%define DATA 39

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

    BACKDOOR STATUS, 0
    call put_eax
    BACKDOOR COMMAND, 0x45414552        ; read id
    BACKDOOR STATUS, 0
    call put_eax
    BACKDOOR DATA, 1
    call put_eax
    BACKDOOR STATUS, 0
    call put_eax

    BACKDOOR COMMAND, 0x53424152        ; absolute
    call packet
    BACKDOOR COMMAND, 0x4c455252        ; relative
    call packet

    BACKDOOR DATA, 7                    ; too much: disables
    BACKDOOR STATUS, 0
    call put_eax

    mov dx, 0x501
    mov al, 0
    out dx, al
.halt:
    hlt
    jmp .halt

; Signals the host, waits for four queued words, writes them out.
packet:
    mov dx, 0x505
    mov al, 2
    out dx, al
.poll:
    BACKDOOR STATUS, 0
    cmp ax, 4
    jb .poll
    BACKDOOR DATA, 4
    mov [0x500], eax
    mov [0x504], ebx
    mov [0x508], ecx
    mov [0x50c], edx
    mov cx, 16
    jmp put_bytes

put_eax:
    mov [0x500], eax
    mov cx, 4
put_bytes:
    mov bx, 0x500
    mov dx, 0x402
.byte:
    mov al, [bx]
    out dx, al
    inc bx
    loop .byte
    ret

    times 0xfff0 - ($ - $$) db 0
reset:
    jmp 0xf000:start
    times 0x10000 - ($ - $$) db 0
