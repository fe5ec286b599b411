; Executes CPUID with the EAX and ECX the host set, then hlt.
bits 16
org 0x1000
    cpuid
    hlt
