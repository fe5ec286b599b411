; A 64 KiB BIOS image that makes random calls to the backdoor port 0x5658
; (the magic in EAX most of the time, commands near the real ones, random
; EBX, ECX's upper half and EDX's upper half, every access size, "in" and
; "out") and random writes to the TPR-patching port 0x7E, from a xorshift
; generator whose seed the test writes at "seed" (after the marker
; "ORVIK-SEED"). After every ROUND calls it reports to pvpanic (crash
; loaded), so the test can send input events between rounds, and goes on
; until the test quits.
BITS 16
ORG 0

%define MAGIC 0x564d5868
%define ROUND 4096

start:
    cli
    mov ax, 0xf000
    mov ds, ax
    xor ax, ax
    mov es, ax
    mov ss, ax
    mov sp, 0x7000
    mov ebp, [seed]
    or ebp, 1
.round:
    mov edi, ROUND
.call:
    call rand
    mov esi, eax                ; what to do with this call
    ; EAX: the magic, or anything one time in eight
    call rand
    test si, 7
    jz .eax_set
    mov eax, MAGIC
.eax_set:
    push eax
    call rand
    mov ebx, eax
    ; ECX: a command below 64 (vmmouse's 39 to 41 among them) in the low
    ; half three times in four, random high half
    call rand
    mov ecx, eax
    test si, 0x18
    jz .ecx_set
    and ecx, 0xffff003f
.ecx_set:
    call rand
    mov edx, eax
    mov dx, 0x5658
    pop eax
    ; the backdoor may answer in any register but these two
    push edi
    push ebp
    mov [es:0x600], esi
    shr esi, 5
    and si, 7
    cmp si, 1
    je .in8
    cmp si, 2
    je .in16
    cmp si, 3
    je .out32
    cmp si, 4
    je .tpr
    in eax, dx
    jmp .next
.in8:
    in al, dx
    jmp .next
.in16:
    in ax, dx
    jmp .next
.out32:
    out dx, eax
    jmp .next
.tpr:
    ; the ROM state address, any width
    call rand
    mov dx, 0x7e
    test byte [es:0x601], 1
    jz .tpr16
    out dx, eax
    jmp .next
.tpr16:
    out dx, ax
.next:
    pop ebp
    pop edi
    dec edi
    jnz .call
    mov dx, 0x505
    mov al, 2
    out dx, al
    jmp .round

; xorshift32 of EBP; the new value also in EAX
rand:
    mov eax, ebp
    shl eax, 13
    xor ebp, eax
    mov eax, ebp
    shr eax, 17
    xor ebp, eax
    mov eax, ebp
    shl eax, 5
    xor ebp, eax
    mov eax, ebp
    ret

    db "ORVIK-SEED"
seed:
    dd 0x12345678

    times 0xfff0 - ($ - $$) db 0
reset:
    jmp 0xf000:start
    times 0x10000 - ($ - $$) db 0
