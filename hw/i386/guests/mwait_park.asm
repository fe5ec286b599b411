; A 64 KiB BIOS image for two vCPUs. The first starts the second (INIT and
; a start-up IPI through the x2APIC) and then answers the serial port: "w"
; writes the line the second one monitors, "i" sends it interrupt 0x40.
; The second parks in MONITOR/MWAIT twice: first until its line is written
; ("P" when parked, "W" when woken by the write), then until an interrupt
; ("Q" when parked, "I" once the handler ran). An MWAIT that returns with
; nothing changed goes back to sleep without a word. Markers go to the
; debug console at port 0x402; "B" says the first vCPU booted.
BITS 16
ORG 0

LINE        equ 0x1000          ; written on "w"
IRQ_LINE    equ 0x1040          ; the interrupt handler's flag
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

%macro icr 1
    mov ecx, 0x830
    mov edx, 1                  ; destination: APIC ID 1
    mov eax, %1
    wrmsr
%endmacro

start:
    cli
    xor ax, ax
    mov ds, ax
    mov ss, ax
    mov sp, 0x7000
    mov byte [LINE], 0
    mov byte [IRQ_LINE], 0
    ; interrupt 0x40 goes to the second vCPU's handler
    mov word [0x40 * 4], ap_isr - 0x8000
    mov word [0x40 * 4 + 2], AP_SEG
    x2apic_on
    mark 'B'
    icr 0x4500                  ; INIT
    icr 0x46f8                  ; start-up, vector 0xf8
.poll:
    mov dx, 0x3fd               ; line status: data ready
    in al, dx
    test al, 1
    jnz .got
    pause
    jmp .poll
.got:
    mov dx, 0x3f8
    in al, dx
    cmp al, 'w'
    jne .not_w
    mov byte [LINE], 1
    jmp .poll
.not_w:
    cmp al, 'i'
    jne .poll
    icr 0x4040                  ; fixed, vector 0x40
    jmp .poll

    times 0x8000 - ($ - $$) db 0
; The second vCPU starts here in real mode, CS 0xf800, IP 0.
ap_start:
    cli
    xor ax, ax
    mov ds, ax
    mov ss, ax
    mov sp, 0x6000
    x2apic_on
    sti
    mark 'P'
.park1:
    mov eax, LINE
    xor ecx, ecx
    xor edx, edx
    monitor
    cmp byte [LINE], 0
    jne .written
    xor eax, eax
    xor ecx, ecx
    mwait
    cmp byte [LINE], 0
    je .park1
.written:
    mark 'W'
    mark 'Q'
.park2:
    mov eax, IRQ_LINE
    xor ecx, ecx
    xor edx, edx
    monitor
    cmp byte [IRQ_LINE], 0
    jne .irq
    xor eax, eax
    xor ecx, ecx
    mwait
    cmp byte [IRQ_LINE], 0
    je .park2
.irq:
    mark 'I'
    cli
.halt:
    hlt
    jmp .halt

ap_isr:
    push eax
    push ecx
    push edx
    mov byte [IRQ_LINE], 1
    mov ecx, 0x80b              ; end of interrupt
    xor eax, eax
    xor edx, edx
    wrmsr
    pop edx
    pop ecx
    pop eax
    iret

    times 0xfff0 - ($ - $$) db 0
reset_vector:
    jmp 0xf000:start
    times 0x10000 - ($ - $$) db 0
