; 64-bit mode, started by the host with identity page tables: code that
; rewrites translated code. A function in another page is called, patched
; through a store into its page (which had been written before the function
; ran the first time) and called again; then a block rewrites the immediate
; of its own next instruction. The results are in R8, R9 and ECX.
bits 64
org 0x1000
    xor edx, edx                        ; the hypervisor starts with a signature
    mov byte [func_data], 1             ; a store into the function's page
    call func
    mov r8d, eax                        ; 1
    mov byte [func + 1], 2              ; mov eax, 2
    call func
    mov r9d, eax                        ; 2
    mov byte [self_data], 1             ; a store into the next page
    jmp self_modifying
back:
    hlt

align 4096
func:
    mov eax, 1
    ret
func_data:
    db 0

align 4096
self_modifying:
    mov byte [rel .next + 1], 7         ; the immediate of the next instruction
.next:
    mov ecx, 3                          ; runs as mov ecx, 7
    jmp back
self_data:
    db 0
