; A 64 KiB BIOS image that makes the backdoor calls of its table, each an
; "in" (kind 0) or an "out" (kind 1) of 32 bits on port 0x5658 with EAX,
; EBX, ECX from the table and EDX = 0x5658, and writes the resulting EAX,
; EBX, ECX, EDX (little-endian, 16 bytes a call) to the debug console at
; port 0x402. Then it writes 0 to the debug-exit port 0x501.
BITS 16
ORG 0

start:
    cli
    mov ax, 0xf000
    mov ds, ax
    xor ax, ax
    mov es, ax
    mov ss, ax
    mov sp, 0x7000
    mov si, table
.next:
    cmp word [si + 12], 0xffff
    je .done
    mov eax, [si]
    mov ebx, [si + 4]
    mov ecx, [si + 8]
    mov edx, 0x5658
    cmp word [si + 12], 1
    je .out
    in eax, dx
    jmp .dump
.out:
    out dx, eax
.dump:
    mov [es:0x500], eax
    mov [es:0x504], ebx
    mov [es:0x508], ecx
    mov [es:0x50c], edx
    mov bx, 0x500
    mov cx, 16
    mov dx, 0x402
.byte:
    mov al, [es:bx]
    out dx, al
    inc bx
    loop .byte
    add si, 14
    jmp .next
.done:
    mov dx, 0x501
    mov al, 0
    out dx, al
.halt:
    hlt
    jmp .halt

%define MAGIC 0x564d5868
%macro CALL_IN 3
    dd %1, %2, %3
    dw 0
%endmacro
%macro CALL_OUT 3
    dd %1, %2, %3
    dw 1
%endmacro

table:
    CALL_IN 0, 0x11111111, 10              ; wrong magic
    CALL_IN MAGIC, 0x11111111, 10          ; version
    CALL_IN MAGIC, 0x11111111, 0xff0a      ; only ECX bits 7..0 name the command
    CALL_IN MAGIC, 0x11111111, 20          ; RAM size
    CALL_IN MAGIC, 0x11111111, 19          ; BIOS UUID
    CALL_IN MAGIC, 0x11111111, 68          ; vCPU information
    CALL_IN MAGIC, 0x11111111, 45          ; frequencies (unknown here)
    CALL_IN MAGIC, 0x11111111, 64          ; no handler
    CALL_IN MAGIC, 0x11111111, 0xff        ; above the table
    CALL_IN MAGIC, 0x11111111, 39          ; vmmouse data: far too many words
    CALL_OUT MAGIC, 0x11111111, 10         ; a write answers in EAX too
    dd 0, 0, 0
    dw 0xffff

    times 0xfff0 - ($ - $$) db 0
reset:
    jmp 0xf000:start
    times 0x10000 - ($ - $$) db 0
