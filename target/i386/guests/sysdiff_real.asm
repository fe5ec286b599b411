; Real mode, started at 0:0x1000 with SP 0x8000: arithmetic, the stack, a
; near call, a string copy, then a divide error delivered through the
; interrupt vector table; the handler records the frame and halts.
bits 16
org 0x1000
    mov word [0x0000], divide_error     ; vector 0: offset, segment
    mov word [0x0002], 0
    mov ax, 0x1234
    mov bx, 0x0fff
    add ax, bx
    adc bx, 7
    imul cx, ax, 3
    push ax
    push cx
    call sum
    pop si
    pop di
    mov si, text
    mov di, 0x3000
    mov cx, text_end - text
    cld
    rep movsb
    mov bp, 0x5a5a
    xor dx, dx
    mov ax, 1000
    xor bx, bx
    div bx                              ; divide error
    hlt
sum:
    mov dx, ax
    add dx, cx
    shl dx, 3
    ret
divide_error:
    mov bp, sp
    mov ax, [bp]                        ; the saved IP
    mov bx, [bp + 2]                    ; the saved CS
    mov cx, [bp + 4]                    ; the saved FLAGS
    mov word [0x3100], 0xbeef
    hlt
text: db "orvik"
text_end:
