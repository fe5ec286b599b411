; 64-bit mode, started by the host with identity page tables (2 MiB pages
; below 1 GiB): two address spaces that map the same linear page (1 GiB)
; with 4 KiB pages to two different pages of code, while the first 2 MiB
; (this program, its tables and stack) stay the same, global once CR4.PGE
; is set. The program calls into the shared linear page after each switch
; of CR3, back and forth, first without global pages and then with them;
; then it remaps the page in the first space, with INVLPG and without
; (a CR3 write drops the old translation then).
; Results: [0x5000] the calls without global pages, [0x5008] the same with
; them, [0x5010] after INVLPG of the remapped page, [0x5018] after the
; page was mapped back and CR3 written twice.
bits 64
org 0x1000
SPACE_A equ 0x30000             ; PML4, PDPT, PD, PT of each space
SPACE_B equ 0x38000
CODE_A  equ 0x40000             ; the physical pages of the two routines
CODE_B  equ 0x42000
SHARED  equ 0x40000000          ; the linear page both map
ROUNDS  equ 40

    or qword [0x12000], 0x100   ; the first 2 MiB global (once PGE is set)
    mov rax, cr3
    mov cr3, rax
    mov rdi, SPACE_A
    mov rsi, CODE_A
    call build_space
    mov rdi, SPACE_B
    mov rsi, CODE_B
    call build_space
    mov rdi, CODE_A
    lea rsi, [rel routine_a]
    mov ecx, routine_a_end - routine_a
    rep movsb
    mov rdi, CODE_B
    lea rsi, [rel routine_b]
    mov ecx, routine_b_end - routine_b
    rep movsb

    call switching
    mov [0x5000], rax
    mov rax, cr4
    or eax, 0x80                ; CR4.PGE
    mov cr4, rax
    call switching
    mov [0x5008], rax

    ; The first space's page remapped to the second routine, then INVLPG.
    mov rbx, SPACE_A
    mov cr3, rbx
    mov r8, SHARED
    mov eax, 1
    call r8
    mov qword [SPACE_A + 0x3000], CODE_B | 3
    invlpg [r8]
    call r8
    mov [0x5010], rax
    ; Mapped back without INVLPG: CR3 written (to the other space and back)
    ; before the next call.
    mov qword [SPACE_A + 0x3000], CODE_A | 3
    mov rbx, SPACE_B
    mov cr3, rbx
    mov rbx, SPACE_A
    mov cr3, rbx
    mov eax, 1
    call r8
    mov [0x5018], rax
    hlt

; Calls the shared page in the first space, then in the second, ROUNDS
; times, from EAX = 1; RAX = the result.
switching:
    mov r8, SHARED
    mov eax, 1
    mov ecx, ROUNDS
.loop:
    mov rbx, SPACE_A
    mov cr3, rbx
    call r8
    mov rbx, SPACE_B
    mov cr3, rbx
    call r8
    dec ecx
    jnz .loop
    ret

%include "sysdiff_spaces.inc"

; The two routines, copied to their pages; each ends its first block with
; an indirect jump inside its page.
routine_a:
    lea rdx, [rel .next]
    jmp rdx
.next:
    imul eax, eax, 3
    add eax, 1
    ret
routine_a_end:

routine_b:
    lea rdx, [rel .next]
    jmp rdx
.next:
    imul eax, eax, 5
    add eax, 7
    ret
routine_b_end:
