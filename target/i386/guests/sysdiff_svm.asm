; 64-bit mode at CPL 0, started by the host with identity page tables: an
; SVM guest. EFER.SVME, the host save area, a VMCB whose guest runs in the
; same long-mode setting and whose CPUID and HLT are intercepted. The first
; VMRUN exits at the guest's CPUID, the host steps over it and runs the
; guest again, which exits at its HLT. Results go to 0x3000.
bits 64
org 0x1000

RES     equ 0x3000
HSAVE   equ 0x20000
VMCB    equ 0x21000

    xor edx, edx
    mov ecx, 0xc0000080                 ; EFER.SVME
    rdmsr
    or eax, 0x1000
    wrmsr
    mov ecx, 0xc0010117                 ; VM_HSAVE_PA
    mov eax, HSAVE
    xor edx, edx
    wrmsr
    mov rdi, VMCB
    mov ecx, 0x1000 / 8
    xor eax, eax
    rep stosq
    mov rax, (1 << 32) | (1 << 24) | (1 << 18)  ; VMRUN, HLT, CPUID
    mov [VMCB + 0x0c], rax
    mov qword [VMCB + 0x40], 0x24000    ; I/O permission map
    mov qword [VMCB + 0x48], 0x22000    ; MSR permission map
    mov dword [VMCB + 0x58], 1          ; ASID
    ; Guest state: the host's segments, tables and control registers.
    mov word [VMCB + 0x410], 0x08       ; CS
    mov word [VMCB + 0x412], 0xa9b
    mov dword [VMCB + 0x414], 0xffffffff
    mov rbx, VMCB + 0x400               ; ES, then SS and DS
    call data_segment
    mov rbx, VMCB + 0x420
    call data_segment
    mov rbx, VMCB + 0x430
    call data_segment
    mov dword [VMCB + 0x464], 0x17      ; GDTR
    mov qword [VMCB + 0x468], 0x6000
    mov dword [VMCB + 0x484], 0xfff     ; IDTR
    mov qword [VMCB + 0x488], 0x4000
    mov ecx, 0xc0000080
    rdmsr
    mov [VMCB + 0x4d0], eax             ; EFER
    mov rax, cr4
    mov [VMCB + 0x548], rax
    mov rax, cr3
    mov [VMCB + 0x550], rax
    mov rax, cr0
    mov [VMCB + 0x558], rax
    mov qword [VMCB + 0x560], 0x400     ; DR7
    mov eax, 0xffff0ff0
    mov [VMCB + 0x568], rax             ; DR6
    mov qword [VMCB + 0x570], 2         ; RFLAGS
    mov rax, guest
    mov [VMCB + 0x578], rax             ; RIP
    mov qword [VMCB + 0x5d8], 0xa000    ; RSP
    mov rax, 0x0007040600070406
    mov [VMCB + 0x668], rax             ; PAT
    mov rax, VMCB
    vmrun                               ; exits at the guest's CPUID
    mov [RES + 0x00], rax               ; RAX is the host's again
    mov rcx, [VMCB + 0x70]
    mov [RES + 0x08], rcx               ; exit code
    mov rcx, [VMCB + 0x578]
    mov [RES + 0x10], rcx               ; the guest's RIP: its CPUID
    mov [RES + 0x18], rbx               ; the guest's RBX stayed
    add qword [VMCB + 0x578], 2         ; over the CPUID
    vmrun                               ; exits at the guest's HLT
    mov rcx, [VMCB + 0x70]
    mov [RES + 0x20], rcx
    mov rcx, [VMCB + 0x578]
    mov [RES + 0x28], rcx
    mov rcx, [VMCB + 0x5d8]
    mov [RES + 0x30], rcx               ; the guest's RSP
    mov [RES + 0x38], rsi
    hlt

; A flat data segment at RBX in the VMCB.
data_segment:
    mov word [rbx], 0x10
    mov word [rbx + 2], 0xc93
    mov dword [rbx + 4], 0xffffffff
    ret

guest:
    mov ebx, 0x42
    cpuid
    push rbx
    mov esi, 0x99
    hlt
