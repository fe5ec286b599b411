; The legacy presets' test guest: a multiboot kernel that grub loads from
; the test CD. It runs in 32-bit protected mode without paging, so it fits
; a 486 with 32 MiB. It says ORVIK-MB-READY on COM1 (and in the VGA text
; buffer), reports the memory grub found, then reports every byte the
; keyboard controller and COM1 deliver, as lines the host reads:
;   ORVIK-MB-READY
;   ORVIK-MB-MEM-KIB <lower> <upper>        (hexadecimal)
;   ORVIK-MB-KEY <byte>  / ORVIK-MB-AUX <byte>  / ORVIK-MB-SERIAL <byte>
; With "flood" on its command line it prints ORVIK-MB-FLOOD lines instead,
; without end.
; The mouse on the auxiliary port is told to report at start.
; Between bytes it halts with interrupts on: the keyboard controller (IRQ 1
; and 12) and COM1's received-data interrupt (IRQ 4) wake it, and the
; timer is stopped, so a waiting machine costs its host next to nothing.
; Assembled with: nasm -f bin -o orvik-mb.bin orvik-mb.asm
bits 32
org 0x100000

MB_MAGIC equ 0x1BADB002
MB_FLAGS equ 0x00010000         ; the load addresses are in this header
COM1     equ 0x3F8

header:
    dd MB_MAGIC, MB_FLAGS, -(MB_MAGIC + MB_FLAGS)
    dd header                   ; header_addr
    dd header                   ; load_addr
    dd 0                        ; load_end_addr: the whole file
    dd 0                        ; bss_end_addr: none
    dd start                    ; entry_addr

start:
    cli
    mov esp, stack_top
    mov [boot_info], ebx
    mov [boot_magic], eax

    ; Our own flat segments (grub's GDT may be anywhere) and an IDT whose
    ; interrupt gates only acknowledge: the poll loop does the work.
    lgdt [gdt_desc]
    jmp 0x08:.flat
.flat:
    mov ax, 0x10
    mov ds, ax
    mov es, ax
    mov fs, ax
    mov gs, ax
    mov ss, ax
    mov edi, idt
    xor ecx, ecx
.gate:
    mov eax, fault
    cmp ecx, 0x20
    jb .set
    mov eax, irq_master
    cmp ecx, 0x28
    jb .set
    mov eax, irq_slave
.set:
    mov [edi], ax
    mov word [edi + 2], 0x08
    mov word [edi + 4], 0x8E00  ; present, ring 0, 32-bit interrupt gate
    shr eax, 16
    mov [edi + 6], ax
    add edi, 8
    inc ecx
    cmp ecx, IDT_ENTRIES
    jb .gate
    lidt [idt_desc]

    ; COM1 at 115200 8N1, FIFOs on.
    mov dx, COM1 + 1
    xor al, al
    out dx, al
    mov dx, COM1 + 3
    mov al, 0x80
    out dx, al
    mov dx, COM1
    mov al, 1
    out dx, al
    mov dx, COM1 + 1
    xor al, al
    out dx, al
    mov dx, COM1 + 3
    mov al, 3
    out dx, al
    mov dx, COM1 + 2
    mov al, 0x07                ; FIFOs on, an interrupt for every byte
    out dx, al
    mov dx, COM1 + 4
    mov al, 0x0B                ; DTR, RTS and OUT2 (the interrupt line)
    out dx, al

    mov esi, msg_ready
    call puts
    call vga_ready
    call irq_setup
    call aux_enable

    cmp dword [boot_magic], 0x2BADB002
    jne .no_info
    mov ebx, [boot_info]
    test dword [ebx], 1
    jz .no_info
    mov esi, msg_mem
    call puts
    mov eax, [ebx + 4]
    call puthex32
    mov al, ' '
    call putc
    mov eax, [ebx + 8]
    call puthex32
    mov esi, crlf
    call puts
.no_info:

    ; "flood" on the command line grub passes: COM1 gets the same line
    ; forever, as fast as the port takes it.
    cmp dword [boot_magic], 0x2BADB002
    jne .poll
    mov ebx, [boot_info]
    test dword [ebx], 4
    jz .poll
    mov esi, [ebx + 16]
.scan:
    cmp byte [esi], 0
    je .poll
    cmp dword [esi], 'floo'
    je .flood
    inc esi
    jmp .scan
.flood:
    mov esi, msg_flood
    call puts
    jmp .flood

.poll:
    cli
    xor bh, bh                  ; set once a byte was reported this pass
    in al, 0x64
    cmp al, 0xFF                ; no keyboard controller answers
    je .serial
    test al, 1
    jz .serial
    mov bl, al
    in al, 0x60
    mov bh, 1
    mov esi, msg_key
    test bl, 0x20
    jz .report
    mov esi, msg_aux
.report:
    push eax
    call puts
    pop eax
    call puthex8
    mov esi, crlf
    call puts
.serial:
    mov dx, COM1 + 5
    in al, dx
    test al, 1
    jz .quiet
    mov dx, COM1
    in al, dx
    push eax
    mov esi, msg_serial
    call puts
    pop eax
    call puthex8
    mov esi, crlf
    call puts
    jmp .poll
.quiet:
    test bh, bh
    jnz .poll
    ; Nothing pending: wait for the next interrupt. STI takes effect after
    ; HLT begins, so a request raised since the checks above still wakes
    ; it.
    sti
    hlt
    jmp .poll

; Before the mouse is enabled (its acknowledgement would stand in for the
; command byte read here): the interrupt controllers moved to vectors 20h-2Fh with only the
; keyboard (1), cascade (2), COM1 (4) and mouse (12) lines open; the
; controller told to interrupt for both ports and COM1 for received bytes;
; the timer's channel 0 set to count once and stop.
irq_setup:
    mov al, 0x11                ; ICW1: edge-triggered, cascaded, ICW4
    out 0x20, al
    out 0xA0, al
    mov al, 0x20
    out 0x21, al
    mov al, 0x28
    out 0xA1, al
    mov al, 0x04
    out 0x21, al
    mov al, 0x02
    out 0xA1, al
    mov al, 0x01
    out 0x21, al
    out 0xA1, al
    mov al, 0xE9                ; open: 1, 2, 4
    out 0x21, al
    mov al, 0xEF                ; open: 12
    out 0xA1, al
    mov al, 0x30                ; channel 0, both bytes, mode 0
    out 0x43, al
    mov al, 0xFF
    out 0x40, al
    out 0x40, al
    mov dx, COM1 + 1
    mov al, 1                   ; received data available
    out dx, al
    mov al, 0x20                ; read the controller's command byte
    call kbc_command
    jc .done
    call kbc_read
    jc .done
    or al, 0x03                 ; interrupts for the keyboard and the mouse
    push eax
    mov al, 0x60                ; write the command byte
    call kbc_command
    call kbc_wait
    pop eax
    jc .done
    out 0x60, al
.done:
    ret

; Reads a byte from the controller once its output buffer holds one
; (bounded); carry set when none comes.
kbc_read:
    mov ecx, 0x100000
.poll:
    in al, 0x64
    test al, 1
    jnz .ready
    loop .poll
    stc
    ret
.ready:
    in al, 0x60
    clc
    ret

; Interrupt gates: acknowledge and return to the halted loop.
irq_master:
    push eax
    mov al, 0x20
    out 0x20, al
    pop eax
    iret

irq_slave:
    push eax
    mov al, 0x20
    out 0xA0, al
    out 0x20, al
    pop eax
    iret

; An exception has no recovery here: stop.
fault:
    cli
    hlt
    jmp fault

; Turns the keyboard controller's auxiliary port on and asks the mouse
; behind it to report; its acknowledgement (fa) and its packets then come
; through the poll loop as ORVIK-MB-AUX lines. Nothing without a controller.
aux_enable:
    mov al, 0xA8                ; enable the auxiliary port
    call kbc_command
    mov al, 0xD4                ; the next data byte goes to the mouse
    call kbc_command
    call kbc_wait
    jc .done
    mov al, 0xF4                ; enable data reporting
    out 0x60, al
.done:
    ret

; Writes the controller command AL once its input buffer is empty.
kbc_command:
    push eax
    call kbc_wait
    pop eax
    jc .done
    out 0x64, al
.done:
    ret

; Waits (bounded) until the controller's input buffer is empty; carry set
; when no controller answers or it never empties.
kbc_wait:
    mov ecx, 0x100000
.poll:
    in al, 0x64
    cmp al, 0xFF
    je .none
    test al, 2
    jz .ready
    loop .poll
.none:
    stc
    ret
.ready:
    clc
    ret

; Writes AL to COM1 once its transmitter holds no byte.
putc:
    push edx
    push eax
    mov dx, COM1 + 5
.wait:
    in al, dx
    test al, 0x20
    jz .wait
    pop eax
    mov dx, COM1
    out dx, al
    pop edx
    ret

; Writes the zero-ended string at ESI.
puts:
    lodsb
    test al, al
    jz .done
    call putc
    jmp puts
.done:
    ret

; Writes AL as two hexadecimal digits.
puthex8:
    push eax
    shr al, 4
    call hexdigit
    pop eax
    and al, 0x0F
hexdigit:
    and al, 0x0F
    add al, '0'
    cmp al, '9'
    jbe .out
    add al, 'a' - '9' - 1
.out:
    jmp putc

; Writes EAX as eight hexadecimal digits.
puthex32:
    mov ecx, 4
.next:
    rol eax, 8
    push eax
    push ecx
    call puthex8
    pop ecx
    pop eax
    loop .next
    ret

; Puts the ready text in the first row of the VGA text buffer.
vga_ready:
    mov esi, msg_ready
    mov edi, 0xB8000
.copy:
    lodsb
    cmp al, 13
    je .done
    mov ah, 0x07
    stosw
    jmp .copy
.done:
    ret

msg_ready:  db "ORVIK-MB-READY", 13, 10, 0
msg_flood:  db "ORVIK-MB-FLOOD 0123456789abcdef0123456789abcdef0123456789abcdef", 13, 10, 0
msg_mem:    db "ORVIK-MB-MEM-KIB ", 0
msg_key:    db "ORVIK-MB-KEY ", 0
msg_aux:    db "ORVIK-MB-AUX ", 0
msg_serial: db "ORVIK-MB-SERIAL ", 0
crlf:       db 13, 10, 0

IDT_ENTRIES equ 0x30

align 8
gdt:        dq 0
            dq 0x00CF9A000000FFFF   ; 08h: flat 32-bit code
            dq 0x00CF92000000FFFF   ; 10h: flat data
gdt_desc:   dw gdt_desc - gdt - 1
            dd gdt
idt_desc:   dw IDT_ENTRIES * 8 - 1
            dd idt

align 8
idt:        times IDT_ENTRIES * 8 db 0
boot_info:  dd 0
boot_magic: dd 0
stack:      times 4096 db 0
stack_top:
