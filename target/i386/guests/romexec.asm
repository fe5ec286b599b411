; Code in three places, in real mode: the first 256 bytes run from RAM at
; 0x1000, the next 256 from a ROM at 0xD0000, the last 256 from a
; flash-like ROM device at 0xE0000. From RAM the program calls the ROM
; (AX = 0x1111) and the flash (SI + 1), puts the flash in command mode
; (0x90), reads its identifier, returns it to array mode (0xFF) and calls
; it again, writes a byte of the ROM and reads it back. Results at 0x2000:
; AX from the ROM, SI, the identifier, the ROM byte, 0x600D; then hlt.
bits 16
org 0x1000
ram_part:
    xor si, si
    call 0xd000:0x0000
    mov [0x2000], ax
    call 0xe000:0x0000
    mov bx, 0xe000
    mov es, bx
    mov byte [es:0], 0x90
    mov al, [es:0]
    xor ah, ah
    mov [0x2004], ax
    mov byte [es:0], 0xff
    call 0xe000:0x0000
    mov [0x2002], si
    mov bx, 0xd000
    mov es, bx
    mov byte [es:0xf0], 0x00
    mov al, [es:0xf0]
    xor ah, ah
    mov [0x2006], ax
    mov word [0x2008], 0x600d
    hlt
    times 0x100 - ($ - ram_part) db 0

rom_part:
    mov ax, 0x1111
    retf
    times 0xf0 - ($ - rom_part) db 0
    db 0xa5
    times 0x100 - ($ - rom_part) db 0

flash_part:
    inc si
    retf
    times 0x100 - ($ - flash_part) db 0
