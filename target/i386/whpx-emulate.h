// The instruction emulator of the hypervisor accelerator: decodes one
// guest instruction (prefixes, opcode, ModRM, SIB, displacement and up to
// four operands) and executes the data-moving and arithmetic instructions
// that touch device memory or ports, addressing guest memory the way the
// guest's code does (segments, page tables, then guest-physical memory).
//
// Every byte the decoder looks at is guest-controlled: instructions are at
// most 15 bytes, every operand and size is checked before use, and faults
// become guest exceptions (recorded in the state record for the
// accelerator to inject), never host failures.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef struct X86CpuArchState X86CpuArchState;

#define X86_DECODE_COMMANDS(X) \
    X(INVL) X(PUSH) X(PUSH_SEG) X(POP) X(POP_SEG) X(MOV) X(MOVSX) X(MOVZX) X(CALL_NEAR) \
    X(CALL_NEAR_ABS_INDIRECT) X(CALL_FAR_ABS_INDIRECT) X(CMD_CALL_FAR) X(RET_NEAR) X(RET_FAR) \
    X(ADD) X(OR) X(ADC) X(SBB) X(AND) X(SUB) X(XOR) X(CMP) X(INC) X(DEC) X(TST) X(NOT) X(NEG) \
    X(JMP_NEAR) X(JMP_NEAR_ABS_INDIRECT) X(JMP_FAR) X(JMP_FAR_ABS_INDIRECT) X(LEA) X(JXX) \
    X(JCXZ) X(SETXX) X(MOV_TO_SEG) X(MOV_FROM_SEG) X(CLI) X(STI) X(CLD) X(STD) X(STC) X(CLC) \
    X(OUT) X(IN) X(INS) X(OUTS) X(LIDT) X(SIDT) X(LGDT) X(SGDT) X(SMSW) X(LMSW) X(RDTSCP) \
    X(INVLPG) X(MOV_TO_CR) X(MOV_FROM_CR) X(MOV_TO_DR) X(MOV_FROM_DR) X(PUSHF) X(POPF) X(CPUID) \
    X(ROL) X(ROR) X(RCL) X(RCR) X(SHL) X(SAL) X(SHR) X(SHRD) X(SHLD) X(SAR) X(DIV) X(IDIV) \
    X(MUL) X(IMUL_3) X(IMUL_2) X(IMUL_1) X(MOVS) X(CMPS) X(SCAS) X(LODS) X(STOS) X(BSWAP) \
    X(XCHG) X(RDTSC) X(RDMSR) X(WRMSR) X(ENTER) X(LEAVE) X(BT) X(BTS) X(BTC) X(BTR) X(BSF) \
    X(BSR) X(IRET) X(INT) X(POPA) X(PUSHA) X(CWD) X(CBW) X(DAS) X(AAD) X(AAM) X(AAS) X(LOOP) \
    X(SLDT) X(STR) X(LLDT) X(LTR) X(VERR) X(VERW) X(SAHF) X(LAHF) X(WBINVD) X(LDS) X(LSS) \
    X(LES) X(LGS) X(LFS) X(CMC) X(XLAT) X(NOP) X(CMOV) X(CLTS) X(XADD) X(HLT) X(CMPXCHG8B) \
    X(CMPXCHG) X(POPCNT) X(FNINIT) X(FLD) X(FLDxx) X(FNSTCW) X(FNSTSW) X(FNSETPM) X(FSAVE) \
    X(FRSTOR) X(FXSAVE) X(FXRSTOR) X(FDIV) X(FMUL) X(FSUB) X(FADD) X(EMMS) X(MFENCE) X(SFENCE) \
    X(LFENCE) X(PREFETCH) X(CLFLUSH) X(FST) X(FABS) X(FUCOM) X(FUCOMI) X(FLDCW) X(FXCH) \
    X(FCHS) X(FCMOV) X(FRNDINT) X(FXAM) X(LAST)

typedef enum X86DecodeCommand : uint8_t {
#define X86_DECODE_ENUM(name) X86_DECODE_CMD_##name,
    X86_DECODE_COMMANDS(X86_DECODE_ENUM)
#undef X86_DECODE_ENUM
} X86DecodeCommand;

const char *decode_cmd_to_string(X86DecodeCommand cmd);

typedef enum X86OperandType : uint8_t {
    X86_VAR_IMMEDIATE = 0,
    X86_VAR_OFFSET = 1,
    X86_VAR_REG = 2,
    X86_VAR_RM = 3,
    X86_VAR_X87_REG = 4,
    X86_VAR_X87_FLOAT_MEM = 5,
    X86_VAR_X87_INT_MEM = 6,
    X86_VAR_X87_BYTE_MEM = 7,
} X86OperandType;

typedef struct DecodedOperand {
    X86OperandType type;
    int size;
    int reg;
    uint64_t val;
    uint64_t ptr;     // offset of a memory operand within `seg`
    int seg;          // segment of a memory operand (R_ES .. R_GS)
    uint8_t *regptr;  // register slot in the state record, or null
} DecodedOperand;

typedef struct InstructionStream {
    const uint8_t *bytes;
    size_t len;
} InstructionStream;

enum { X86_MAX_INSN_LENGTH = 15 };

typedef struct DecodedInstruction {
    int len;
    uint8_t opcode[4];
    uint8_t opcode_len;
    X86DecodeCommand cmd;
    int addressing_size;
    int operand_size;
    int lock;
    int rep;
    int op_size_override;
    int addr_size_override;
    int segment_override;
    int control_change_inst;
    bool fwait, fpop_stack, frev;
    uint32_t displacement;
    uint8_t displacement_size;
    uint8_t rex;  // bit 0 B, 1 X, 2 R, 3 W; 0x40 set when a REX prefix applies
    bool is_modrm, sib_present;
    uint8_t sib;
    uint8_t modrm;
    DecodedOperand op[4];
    bool is_fpu;
    const InstructionStream *stream;
    // Why decoding stopped: 0 decoded; otherwise the exception vector the
    // guest gets (6 invalid opcode, 13 general protection, 14 page fault).
    int fault;
} DecodedInstruction;

// The segment descriptor form the emulator reads (8 bytes, architectural).
typedef struct X86SegmentDescriptor {
    uint64_t raw;
} X86SegmentDescriptor;

// Access results of guest memory.
enum {
    X86_MEM_OK = 0,
    X86_MEM_TRANSLATE_FAILED = 1,  // a page fault has been raised
    X86_MEM_UNASSIGNED = 4,
    X86_MEM_READ_REJECTED = 5,
    X86_MEM_WRITE_REJECTED = 6,
    X86_MEM_SEGMENT_FAULT = 7,     // #GP or #SS has been raised
};

// Translation access flags.
enum { MMU_PAGE_WT = 2, MMU_PAGE_FETCH = 4, MMU_PAGE_SUPERVISOR = 8 };

// What the emulator needs from outside the state record. Every slot may
// be null; the state record answers instead (memory then goes to the
// system address space).
typedef struct X86EmulatorOps {
    bool (*gva_to_gpa)(void *opaque, uint64_t gva, uint64_t *gpa, int flags);
    void (*read_segment_descriptor)(void *opaque, X86SegmentDescriptor *desc, int seg);
    uint64_t (*read_cr)(void *opaque, int n);
    // direction 1 = out; `data` holds size * count bytes.
    void (*handle_io)(void *opaque, uint16_t port, void *data, int direction, int size,
                      int count);
    int (*read_msr)(void *opaque, uint32_t msr, uint64_t *val);         // non-zero: failed
    int (*write_msr)(void *opaque, uint32_t msr, uint64_t val);         // non-zero: failed
    bool (*is_protected_mode)(void *opaque);
    bool (*is_long_mode)(void *opaque);
    bool (*is_user_mode)(void *opaque);
    // Guest-physical memory: X86_MEM_OK, _UNASSIGNED, _READ_REJECTED or
    // _WRITE_REJECTED. Writes to read-only memory count as done.
    int (*read_phys)(void *opaque, uint64_t gpa, void *buf, size_t size);
    int (*write_phys)(void *opaque, uint64_t gpa, const void *buf, size_t size);
} X86EmulatorOps;

// One emulation context: the state record, the operations and a buffer
// for string port I/O.
typedef struct X86Emulator {
    X86CpuArchState *env;
    const X86EmulatorOps *ops;
    void *opaque;
    uint8_t emulator_buffer[4096];
} X86Emulator;

// Builds the decode tables; called once before the first decode (decoding
// calls it on first use too).
void init_decoder(void);

// Decodes the instruction at CS:RIP. `stream` (may be null) holds the first
// bytes of the instruction as the exit gave them; bytes beyond it are read
// from guest memory. Returns the length, or 0 when decoding failed (the
// fault to raise is in `decode->fault`).
int decode_instruction_stream(X86Emulator *emu, DecodedInstruction *decode,
                              const InstructionStream *stream);
int decode_instruction(X86Emulator *emu, DecodedInstruction *decode);

// Resolves a register-or-memory operand (address into `op->ptr`, or the
// register slot into `op->regptr`).
void calc_modrm_operand(X86Emulator *emu, DecodedInstruction *decode, DecodedOperand *op);

uint64_t sign(uint64_t val, int size);

// Runs one decoded instruction; RIP advances only when it completes.
// Returns true when the instruction completed, false when it ended early
// (a fault raised into the guest, a device rejection, or a repeat that
// will resume).
bool exec_instruction(X86Emulator *emu, DecodedInstruction *decode);

// Decodes and runs the instruction at CS:RIP; a decode failure raises its
// fault into the guest. True when the instruction completed.
bool x86_emulate_one(X86Emulator *emu, const InstructionStream *stream);

void x86_emul_raise_exception(X86CpuArchState *env, int vector, int error_code);

// Lazy arithmetic flags: result in cc_dst, auxiliary bits in cc_src.
void lflags_to_rflags(X86CpuArchState *env);
void rflags_to_lflags(X86CpuArchState *env);

// Guest memory through segments and paging.
bool mmu_gva_to_gpa(X86Emulator *emu, uint64_t gva, uint64_t *gpa, int flags,
                    uint32_t *error_code);
int x86_read_mem(X86Emulator *emu, void *data, uint64_t gva, size_t bytes);
int x86_write_mem(X86Emulator *emu, const void *data, uint64_t gva, size_t bytes);
// Instruction bytes (translated with the fetch flag).
int x86_fetch_mem(X86Emulator *emu, void *data, uint64_t gva, size_t bytes);
int x86_read_mem_priv(X86Emulator *emu, void *data, uint64_t gva, size_t bytes);
int x86_write_mem_priv(X86Emulator *emu, const void *data, uint64_t gva, size_t bytes);
bool x86_read_segment_descriptor(X86Emulator *emu, X86SegmentDescriptor *desc,
                                 uint32_t selector);
bool x86_read_call_gate(X86Emulator *emu, X86SegmentDescriptor *gate, int vector);

uint64_t x86_read_cr(X86Emulator *emu, int n);
bool x86_is_protected(X86Emulator *emu);
bool x86_is_real(X86Emulator *emu);
bool x86_is_v8086(X86Emulator *emu);
bool x86_is_long_mode(X86Emulator *emu);
// Long mode with a 64-bit code segment.
bool x86_is_long64_mode(X86Emulator *emu);
bool x86_is_la57(X86Emulator *emu);
bool x86_is_paging_mode(X86Emulator *emu);
bool x86_is_pae_enabled(X86Emulator *emu);

// Linear address of an access of `size` bytes at `offset` in segment
// `seg`; false (with #GP, or #SS for the stack segment, raised) when the
// access leaves the segment.
bool linear_addr_size(X86Emulator *emu, uint64_t offset, int addr_size, int seg,
                      int access_size, uint64_t *linear);
uint64_t linear_rip(X86Emulator *emu, uint64_t rip);
