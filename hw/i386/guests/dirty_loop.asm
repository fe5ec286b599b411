; A 64 KiB BIOS image that keeps rewriting 4096 pages of RAM from 16 MiB,
; one generation after another, for the live-save test. In protected mode
; without paging it writes the generation G into three words of each page
; (the first, one in the middle mixed with the page's index, the last), in
; page order. Before a generation starts it stores G at 0x500 and then,
; after each page it finishes, the index of the next page at 0x504: at
; any instruction boundary, pages below that index hold G, pages above it
; G - 1, and the page at it either.
BITS 16
ORG 0

REGION equ 0x1000000
PAGES  equ 4096

start:
    cli
    mov ax, cs
    mov ds, ax
    in al, 0x92             ; fast A20 gate
    or al, 2
    and al, 0xfe
    out 0x92, al
    lgdt [gdtr]
    mov eax, cr0
    or al, 1
    mov cr0, eax
    jmp dword 0x08:(0xf0000 + pm32)

BITS 32
pm32:
    mov ax, 0x10
    mov ds, ax
    mov es, ax
    mov ss, ax
    xor ebx, ebx
.generation:
    inc ebx
    mov dword [0x504], 0
    mov [0x500], ebx
    xor ecx, ecx
.page:
    mov edi, ecx
    shl edi, 12
    add edi, REGION
    mov [edi], ebx
    mov eax, ebx
    xor eax, ecx
    mov [edi + 0x800], eax
    mov [edi + 0xffc], ebx
    inc ecx
    mov [0x504], ecx
    cmp ecx, PAGES
    jb .page
    jmp .generation

align 8
gdt:
    dq 0
    dq 0x00cf9a000000ffff   ; 0x08: flat 32-bit code
    dq 0x00cf92000000ffff   ; 0x10: flat data
gdtr:
    dw gdtr - gdt - 1
    dd 0xf0000 + gdt

    times 0xfff0 - ($ - $$) db 0
BITS 16
reset_vector:
    jmp 0xf000:start
    times 0x10000 - ($ - $$) db 0
