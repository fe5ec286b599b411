; The byte scan of jccfollow.asm in 32-bit code: ESI = the buffer, ECX =
; its length, EDI = its position in the stream, EBX = where each byte's mark
; goes, EBP sums the conversions, EAX the index.
bits 32
.scan:
    movzx edx, byte [esi + eax]
    and edx, 0xfe
    cmp dl, 0xe8
    jne .next
    mov edx, [esi + eax + 1]
    add edx, edi
    add edx, eax
    mov [esi + eax + 1], edx
    imul ebp, ebp, 31
    add ebp, edx
    ror ebp, 7
    xor ebp, eax
    imul ebp, ebp, 17
    add ebp, edi
    rol ebp, 11
    xor ebp, ecx
    imul ebp, ebp, 13
    add ebp, esi
    ror ebp, 3
    imul ebp, ebp, 7
    add ebp, ebx
    ror ebp, 5
    xor ebp, edi
    imul ebp, ebp, 3
    add ebp, 9
    rol ebp, 2
    add eax, 4
    mov edx, 0xe8
.next:
    mov [ebx + eax], dl
    inc eax
    cmp eax, ecx
    jb .scan
