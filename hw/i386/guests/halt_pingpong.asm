; A 64 KiB BIOS image for two vCPUs that wake each other from HLT. The
; first starts the second (INIT and a start-up IPI through the x2APIC),
; waits for it to say it is ready, then plays ROUNDS rounds: it sends the
; second interrupt 0x40 and halts until its own handler (interrupt 0x41,
; sent back by the second's handler) has counted the answer. The second
; does nothing but halt with interrupts on. After the first ROUNDS the
; first reads the serial port until a "g" (while the second halts), then
; plays ROUNDS more. Markers go to the debug console at port 0x402: "B"
; booted, "R" the second is ready, "H" the first half played, "D" every
; round answered with both counts right, "X" a count wrong.
BITS 16
ORG 0

ROUNDS      equ 20000
READY       equ 0x1000          ; set by the second vCPU
PINGS       equ 0x1004          ; interrupts the second vCPU took
PONGS       equ 0x1008          ; interrupts the first vCPU took
AP_SEG      equ 0xf800          ; start-up vector 0xf8: ROM offset 0x8000

%macro mark 1
    mov dx, 0x402
    mov al, %1
    out dx, al
%endmacro

%macro x2apic_on 0
    mov ecx, 0x1b               ; IA32_APIC_BASE: enable, x2APIC mode
    rdmsr
    or eax, 0xc00
    wrmsr
    mov ecx, 0x80f              ; spurious vector register: software enable
    mov eax, 0x1ff
    xor edx, edx
    wrmsr
%endmacro

; Interrupt command to the vCPU with APIC ID %1, low word %2.
%macro icr 2
    mov ecx, 0x830
    mov edx, %1
    mov eax, %2
    wrmsr
%endmacro

%macro eoi 0
    mov ecx, 0x80b
    xor eax, eax
    xor edx, edx
    wrmsr
%endmacro

start:
    cli
    xor ax, ax
    mov ds, ax
    mov ss, ax
    mov sp, 0x7000
    mov dword [READY], 0
    mov dword [PINGS], 0
    mov dword [PONGS], 0
    mov word [0x40 * 4], ap_isr - 0x8000
    mov word [0x40 * 4 + 2], AP_SEG
    mov word [0x41 * 4], bsp_isr
    mov word [0x41 * 4 + 2], 0xf000
    x2apic_on
    mark 'B'
    icr 1, 0x4500               ; INIT
    icr 1, 0x46f8               ; start-up, vector 0xf8
.ready:
    cmp dword [READY], 0
    jne .go
    pause
    jmp .ready
.go:
    mark 'R'
    xor ebx, ebx                ; rounds played
    call play
    mark 'H'
.serial:
    mov dx, 0x3fd               ; line status: data ready
    in al, dx
    test al, 1
    jnz .got
    pause
    jmp .serial
.got:
    mov dx, 0x3f8
    in al, dx
    cmp al, 'g'
    jne .serial
    call play
    cmp dword [PINGS], 2 * ROUNDS
    jne .wrong
    cmp dword [PONGS], 2 * ROUNDS
    jne .wrong
    mark 'D'
    jmp .end
.wrong:
    mark 'X'
.end:
    cli
.halt:
    hlt
    jmp .halt

; ROUNDS rounds from EBX on: a ping, then halts until the pong is counted.
play:
    mov edi, ebx
    add edi, ROUNDS
.round:
    inc ebx
    icr 1, 0x4040               ; fixed, vector 0x40
.wait:
    cli
    cmp [PONGS], ebx
    jae .answered
    sti                         ; the halt comes in the shadow: no lost wake-up
    hlt
    jmp .wait
.answered:
    cmp ebx, edi
    jb .round
    ret

bsp_isr:
    push eax
    push ecx
    push edx
    inc dword [PONGS]
    eoi
    pop edx
    pop ecx
    pop eax
    iret

    times 0x8000 - ($ - $$) db 0
; The second vCPU starts here in real mode, CS 0xf800, IP 0.
ap_start:
    cli
    xor ax, ax
    mov ds, ax
    mov ss, ax
    mov sp, 0x6000
    x2apic_on
    mov dword [READY], 1
    sti
.halt:
    hlt
    jmp .halt

ap_isr:
    push eax
    push ecx
    push edx
    inc dword [PINGS]
    eoi
    icr 0, 0x4041               ; fixed, vector 0x41, back to the first
    pop edx
    pop ecx
    pop eax
    iret

    times 0xfff0 - ($ - $$) db 0
reset_vector:
    jmp 0xf000:start
    times 0x10000 - ($ - $$) db 0
