// The ELF loader (32- and 64-bit, either byte order).
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <type_traits>

#include "hw/core/loader.h"
#include "system/memory.h"
#include "system/physmem.h"

SymInfo *syminfos;

const char *load_elf_strerror(ssize_t error)
{
    switch (error) {
    case 0:
        return "No error";
    case ELF_LOAD_FAILED:
        return "Failed to load ELF";
    case ELF_LOAD_NOT_ELF:
        return "The image is not ELF";
    case ELF_LOAD_WRONG_ARCH:
        return "The image is from incompatible architecture";
    case ELF_LOAD_WRONG_ENDIAN:
        return "The image has incorrect endianness";
    case ELF_LOAD_TOO_BIG:
        return "The image segments are too big to load";
    default:
        return "Unknown error";
    }
}

const char *lookup_symbol(uint64_t addr)
{
    for (SymInfo *s = syminfos; s; s = s->next) {
        // Binary search for the last symbol starting at or below addr.
        size_t lo = 0, hi = s->nsyms;
        while (lo < hi) {
            size_t mid = (lo + hi) / 2;
            if (s->syms[mid].value <= addr) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        if (lo > 0) {
            const ElfSymbol *sym = &s->syms[lo - 1];
            if (addr < sym->value + (sym->size ? sym->size : 1)) {
                return sym->name;
            }
        }
    }
    return NULL;
}

// ---------------------------------------------------------------------------
// Byte order

template <typename T> static void swap_in_place(T *v)
{
    if constexpr (sizeof(T) == 2) {
        *v = (T)__builtin_bswap16((uint16_t)*v);
    } else if constexpr (sizeof(T) == 4) {
        *v = (T)__builtin_bswap32((uint32_t)*v);
    } else if constexpr (sizeof(T) == 8) {
        *v = (T)__builtin_bswap64((uint64_t)*v);
    }
}

#define SW(x) swap_in_place(&(x))

template <typename Ehdr> static void bswap_ehdr(Ehdr *e)
{
    SW(e->e_type); SW(e->e_machine); SW(e->e_version); SW(e->e_entry); SW(e->e_phoff);
    SW(e->e_shoff); SW(e->e_flags); SW(e->e_ehsize); SW(e->e_phentsize); SW(e->e_phnum);
    SW(e->e_shentsize); SW(e->e_shnum); SW(e->e_shstrndx);
}
template <typename Phdr> static void bswap_phdr(Phdr *p)
{
    SW(p->p_type); SW(p->p_offset); SW(p->p_vaddr); SW(p->p_paddr); SW(p->p_filesz);
    SW(p->p_memsz); SW(p->p_flags); SW(p->p_align);
}
template <typename Shdr> static void bswap_shdr(Shdr *s)
{
    SW(s->sh_name); SW(s->sh_type); SW(s->sh_flags); SW(s->sh_addr); SW(s->sh_offset);
    SW(s->sh_size); SW(s->sh_link); SW(s->sh_info); SW(s->sh_addralign); SW(s->sh_entsize);
}
template <typename Sym> static void bswap_sym(Sym *s)
{
    SW(s->st_name); SW(s->st_value); SW(s->st_size); SW(s->st_shndx);
}
template <typename Rela> static void bswap_rela(Rela *r)
{
    SW(r->r_offset); SW(r->r_info); SW(r->r_addend);
}
#undef SW

struct Elf32 {
    typedef Elf32_Ehdr Ehdr;
    typedef Elf32_Phdr Phdr;
    typedef Elf32_Shdr Shdr;
    typedef Elf32_Sym Sym;
    typedef Elf32_Rela Rela;
    typedef Elf32_Nhdr Nhdr;
    typedef uint32_t Word;
    static uint32_t st_type(unsigned char info) { return ELF32_ST_TYPE(info); }
    static uint32_t r_type(uint32_t info) { return ELF32_R_TYPE(info); }
};
struct Elf64 {
    typedef Elf64_Ehdr Ehdr;
    typedef Elf64_Phdr Phdr;
    typedef Elf64_Shdr Shdr;
    typedef Elf64_Sym Sym;
    typedef Elf64_Rela Rela;
    typedef Elf64_Nhdr Nhdr;
    typedef uint64_t Word;
    static uint32_t st_type(unsigned char info) { return ELF64_ST_TYPE(info); }
    static uint32_t r_type(uint64_t info) { return ELF64_R_TYPE(info); }
};

// A file image with bounds-checked access.
struct FileImage {
    const uint8_t *data;
    size_t size;
    bool has(uint64_t off, uint64_t len) const
    {
        return off <= size && len <= size - off;
    }
};

template <typename E>
static const typename E::Shdr *find_section(const typename E::Shdr *shdrs, int n, uint32_t type)
{
    for (int i = 0; i < n; i++) {
        if (shdrs[i].sh_type == type) {
            return &shdrs[i];
        }
    }
    return NULL;
}

// Reads the section headers into a swapped copy, or NULL when absent or damaged.
template <typename E>
static typename E::Shdr *read_shdrs(const FileImage &img, const typename E::Ehdr &eh, bool swap)
{
    if (eh.e_shnum == 0 || eh.e_shentsize != sizeof(typename E::Shdr)) {
        return NULL;
    }
    uint64_t len = (uint64_t)eh.e_shnum * sizeof(typename E::Shdr);
    if (!img.has(eh.e_shoff, len)) {
        return NULL;
    }
    auto *sh = (typename E::Shdr *)g_malloc(len);
    memcpy(sh, img.data + eh.e_shoff, len);
    if (swap) {
        for (int i = 0; i < eh.e_shnum; i++) {
            bswap_shdr(&sh[i]);
        }
    }
    return sh;
}

template <typename E>
static void load_symbols(const FileImage &img, const typename E::Ehdr &eh, bool swap,
                         int clear_lsb, symbol_fn_t sym_cb)
{
    typedef typename E::Sym Sym;
    typename E::Shdr *shdrs = read_shdrs<E>(img, eh, swap);
    if (!shdrs) {
        return;
    }
    const typename E::Shdr *symtab = find_section<E>(shdrs, eh.e_shnum, SHT_SYMTAB);
    if (!symtab || symtab->sh_link >= eh.e_shnum) {
        g_free(shdrs);
        return;
    }
    const typename E::Shdr *strtab = &shdrs[symtab->sh_link];
    if (!img.has(symtab->sh_offset, symtab->sh_size) ||
        !img.has(strtab->sh_offset, strtab->sh_size) || strtab->sh_size == 0) {
        g_free(shdrs);
        return;
    }
    size_t nsyms = symtab->sh_size / sizeof(Sym);
    // The string table keeps a terminator even when the file lacks one.
    char *str = (char *)g_malloc(strtab->sh_size + 1);
    memcpy(str, img.data + strtab->sh_offset, strtab->sh_size);
    str[strtab->sh_size] = 0;

    ElfSymbol *kept = g_new(ElfSymbol, nsyms ? nsyms : 1);
    size_t nkept = 0;
    for (size_t i = 0; i < nsyms; i++) {
        Sym sym;
        memcpy(&sym, img.data + symtab->sh_offset + i * sizeof(Sym), sizeof(Sym));
        if (swap) {
            bswap_sym(&sym);
        }
        const char *name = sym.st_name < strtab->sh_size ? str + sym.st_name : "";
        if (sym_cb) {
            sym_cb(name, sym.st_info, sym.st_value, sym.st_size);
        }
        if (E::st_type(sym.st_info) != STT_FUNC || sym.st_shndx == SHN_UNDEF ||
            sym.st_shndx >= SHN_LORESERVE) {
            continue;
        }
        uint64_t value = sym.st_value;
        if (clear_lsb) {
            value &= ~(uint64_t)1;
        }
        kept[nkept++] = ElfSymbol{value, (uint64_t)sym.st_size, name};
    }
    std::stable_sort(kept, kept + nkept,
                     [](const ElfSymbol &a, const ElfSymbol &b) { return a.value < b.value; });
    for (size_t i = 0; i + 1 < nkept; i++) {
        if (kept[i].size == 0) {
            kept[i].size = kept[i + 1].value - kept[i].value;
        }
    }
    SymInfo *s = g_new0(SymInfo, 1);
    s->syms = kept;
    s->nsyms = nkept;
    s->strtab = str;
    s->next = syminfos;
    syminfos = s;
    g_free(shdrs);
}

static bool elf_machine_matches(int want, int have)
{
    if (want <= 0 || want == have) {
        return true;
    }
    switch (want) {
    case EM_X86_64:
        return have == EM_386;
    case EM_PPC64:
        return have == EM_PPC;
    case EM_MICROBLAZE:
        return have == EM_MICROBLAZE_OLD;
    case EM_MIPS:
    case EM_NANOMIPS:
        return have == EM_MIPS || have == EM_NANOMIPS;
    default:
        return false;
    }
}

template <typename E>
static ssize_t load_elf_image(const char *name, GMappedFile *mapped, FileImage img, bool swap,
                              elf_note_fn_t elf_note_fn, translate_fn_t translate_fn,
                              void *translate_opaque, int must_swab, uint64_t *pentry,
                              uint64_t *lowaddr, uint64_t *highaddr, uint32_t *pflags,
                              int elf_machine, int clear_lsb, int data_swab,
                              GuestAddressSpace *as, bool load_rom, symbol_fn_t sym_cb)
{
    typedef typename E::Phdr Phdr;
    typename E::Ehdr ehdr;
    if (!img.has(0, sizeof(ehdr))) {
        return ELF_LOAD_FAILED;
    }
    memcpy(&ehdr, img.data, sizeof(ehdr));
    if (swap) {
        bswap_ehdr(&ehdr);
    }
    if (!elf_machine_matches(elf_machine, ehdr.e_machine)) {
        return ELF_LOAD_WRONG_ARCH;
    }
    if (pentry) {
        *pentry = (uint64_t)ehdr.e_entry;
    }
    if (pflags) {
        *pflags = (uint32_t)ehdr.e_flags;
    }
    load_symbols<E>(img, ehdr, swap, clear_lsb, sym_cb);

    if (ehdr.e_phentsize != sizeof(Phdr) && ehdr.e_phnum) {
        return ELF_LOAD_FAILED;
    }
    uint64_t phlen = (uint64_t)ehdr.e_phnum * sizeof(Phdr);
    if (!img.has(ehdr.e_phoff, phlen)) {
        return ELF_LOAD_FAILED;
    }
    Phdr *phdrs = (Phdr *)g_malloc(phlen ? phlen : 1);
    memcpy(phdrs, img.data + ehdr.e_phoff, phlen);
    if (swap) {
        for (int i = 0; i < ehdr.e_phnum; i++) {
            bswap_phdr(&phdrs[i]);
        }
    }

    uint8_t *base = (uint8_t *)(mapped ? g_mapped_file_get_contents(mapped) : NULL);
    uint64_t total_size = 0;
    uint64_t low = (uint64_t)-1, high = 0;
    ssize_t ret = ELF_LOAD_FAILED;

    for (int i = 0; i < ehdr.e_phnum; i++) {
        Phdr *ph = &phdrs[i];
        if (ph->p_type == PT_LOAD) {
            uint64_t mem_size = ph->p_memsz;
            uint64_t file_size = ph->p_filesz;
            if (mem_size < file_size) {
                ret = ELF_LOAD_TOO_BIG;
                goto fail;
            }
            if (!img.has(ph->p_offset, file_size)) {
                goto fail;
            }
            uint8_t *data = base + ph->p_offset;

            // A zero-filled tail that runs into another segment is cut.
            if (mem_size > file_size) {
                for (int j = 0; j < ehdr.e_phnum; j++) {
                    Phdr *other = &phdrs[j];
                    if (j == i || other->p_type != PT_LOAD) {
                        continue;
                    }
                    uint64_t zstart = ph->p_paddr + file_size;
                    uint64_t zend = ph->p_paddr + mem_size;
                    uint64_t ostart = other->p_paddr;
                    uint64_t oend = other->p_paddr + other->p_memsz;
                    if (zstart < oend && ostart < zend) {
                        mem_size = file_size;
                        break;
                    }
                }
            }
            if (total_size + mem_size < total_size || total_size + mem_size > (uint64_t)INT64_MAX) {
                ret = ELF_LOAD_TOO_BIG;
                goto fail;
            }

            uint64_t addr = ph->p_paddr;
            if (translate_fn) {
                addr = translate_fn(translate_opaque, ph->p_paddr);
                if (ehdr.e_machine == EM_S390) {
                    typename E::Shdr *shdrs = read_shdrs<E>(img, ehdr, swap);
                    const typename E::Shdr *rsec =
                        shdrs ? find_section<E>(shdrs, ehdr.e_shnum, SHT_RELA) : NULL;
                    if (rsec && img.has(rsec->sh_offset, rsec->sh_size)) {
                        size_t nrel = rsec->sh_size / sizeof(typename E::Rela);
                        for (size_t r = 0; r < nrel; r++) {
                            typename E::Rela rel;
                            memcpy(&rel, img.data + rsec->sh_offset + r * sizeof(rel),
                                   sizeof(rel));
                            if (swap) {
                                bswap_rela(&rel);
                            }
                            if (rel.r_offset < ph->p_offset ||
                                rel.r_offset >= ph->p_offset + file_size ||
                                rel.r_offset + sizeof(typename E::Word) >
                                    ph->p_offset + file_size) {
                                continue;
                            }
                            if (E::r_type(rel.r_info) != 12) {
                                fprintf(stderr, "Unsupported relocation type %i!\n",
                                        (int)E::r_type(rel.r_info));
                                continue;
                            }
                            typename E::Word w;
                            memcpy(&w, base + rel.r_offset, sizeof(w));
                            if (swap) {
                                swap_in_place(&w);
                            }
                            w = (typename E::Word)translate_fn(translate_opaque, w);
                            if (swap) {
                                swap_in_place(&w);
                            }
                            memcpy(base + rel.r_offset, &w, sizeof(w));
                        }
                    }
                    g_free(shdrs);
                }
            }

            if (data_swab >= 1 && data_swab <= 3) {
                unsigned unit = 1u << data_swab;
                for (uint64_t k = 0; k + unit <= file_size; k += unit) {
                    if (unit == 2) {
                        uint16_t v;
                        memcpy(&v, data + k, 2);
                        v = __builtin_bswap16(v);
                        memcpy(data + k, &v, 2);
                    } else if (unit == 4) {
                        uint32_t v;
                        memcpy(&v, data + k, 4);
                        v = __builtin_bswap32(v);
                        memcpy(data + k, &v, 4);
                    } else {
                        uint64_t v;
                        memcpy(&v, data + k, 8);
                        v = __builtin_bswap64(v);
                        memcpy(data + k, &v, 8);
                    }
                }
            }

            // The entry point as a physical address when the segment maps it.
            if (pentry && !translate_fn && ehdr.e_entry >= ph->p_vaddr &&
                ehdr.e_entry < ph->p_vaddr + file_size && (ph->p_flags & PF_X) &&
                ph->p_vaddr != ph->p_paddr) {
                *pentry = ehdr.e_entry - ph->p_vaddr + ph->p_paddr;
            }

            if (mem_size != 0) {
                if (load_rom) {
                    char *label = g_strdup_printf("%s ELF program header segment %d", name, i);
                    rom_add_elf_program(label, mapped, data, file_size, mem_size, addr, as);
                    g_free(label);
                } else {
                    GuestAddressSpace *target = as ? as : &address_space_memory;
                    if (address_space_write(target, addr, MEMTXATTRS_UNSPECIFIED, data,
                                            file_size) != MEMTX_OK) {
                        goto fail;
                    }
                    if (mem_size > file_size &&
                        address_space_set(target, addr + file_size, 0, mem_size - file_size,
                                          MEMTXATTRS_UNSPECIFIED) != MEMTX_OK) {
                        goto fail;
                    }
                }
            }
            total_size += mem_size;
            if (mem_size && addr < low) {
                low = addr;
            }
            if (mem_size && addr + mem_size > high) {
                high = addr + mem_size;
            }
        } else if (ph->p_type == PT_NOTE && elf_note_fn) {
            if (!img.has(ph->p_offset, ph->p_filesz)) {
                continue;
            }
            assert(translate_opaque);
            uint64_t want = *(uint64_t *)translate_opaque;
            uint64_t align = ph->p_align ? ph->p_align : 1;
            uint64_t off = 0;
            while (off + sizeof(typename E::Nhdr) <= ph->p_filesz) {
                typename E::Nhdr nh;
                memcpy(&nh, img.data + ph->p_offset + off, sizeof(nh));
                if (swap) {
                    swap_in_place(&nh.n_namesz);
                    swap_in_place(&nh.n_descsz);
                    swap_in_place(&nh.n_type);
                }
                // The name and descriptor must lie inside the segment: the
                // callback reads the descriptor without knowing its bounds.
                uint64_t left = ph->p_filesz - off - 12;
                if (align > left + 1 || nh.n_namesz > left) {
                    break;
                }
                uint64_t namesz = (nh.n_namesz + align - 1) / align * align;
                if (namesz > left || nh.n_descsz > left - namesz) {
                    break;
                }
                if (nh.n_type == want) {
                    elf_note_fn(base + ph->p_offset + off, &ph->p_align,
                                std::is_same<E, Elf64>::value);
                    break;
                }
                uint64_t descsz = (nh.n_descsz + align - 1) / align * align;
                if (descsz > left - namesz) {
                    break;
                }
                off += 12 + namesz + descsz;
            }
        }
    }
    g_free(phdrs);
    if (lowaddr) {
        *lowaddr = low;
    }
    if (highaddr) {
        *highaddr = high;
    }
    (void)must_swab;
    return (ssize_t)total_size;

fail:
    g_free(phdrs);
    return ret;
}

ssize_t load_elf_ram_sym(const char *filename, elf_note_fn_t elf_note_fn,
                         translate_fn_t translate_fn, void *translate_opaque, uint64_t *pentry,
                         uint64_t *lowaddr, uint64_t *highaddr, uint32_t *pflags, int elf_data_order,
                         int elf_machine, int clear_lsb, int data_swab, GuestAddressSpace *as,
                         bool load_rom, symbol_fn_t sym_cb)
{
    int fd = open(filename, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        perror(filename);
        return ELF_LOAD_FAILED;
    }
    uint8_t e_ident[EI_NIDENT];
    ssize_t n = read(fd, e_ident, sizeof(e_ident));
    close(fd);
    if (n != (ssize_t)sizeof(e_ident)) {
        return ELF_LOAD_FAILED;
    }
    if (e_ident[0] != ELFMAG0 || e_ident[1] != ELFMAG1 || e_ident[2] != ELFMAG2 ||
        e_ident[3] != ELFMAG3) {
        return ELF_LOAD_NOT_ELF;
    }
    if (elf_data_order != ELFDATANONE && elf_data_order != e_ident[EI_DATA]) {
        return ELF_LOAD_WRONG_ENDIAN;
    }
    bool swap = e_ident[EI_DATA] == ELFDATA2MSB;

    // Read-only file, private writable mapping: byte swaps and relocations
    // change our copy only, and read-only or running images load too.
    fd = open(filename, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        perror(filename);
        return ELF_LOAD_FAILED;
    }
    GError *gerr = NULL;
    GMappedFile *mapped = g_mapped_file_new_from_fd(fd, true, &gerr);
    close(fd);
    if (!mapped) {
        g_error_free(gerr);
        return ELF_LOAD_FAILED;
    }
    FileImage img = {(const uint8_t *)g_mapped_file_get_contents(mapped),
                     g_mapped_file_get_length(mapped)};
    ssize_t ret;
    if (e_ident[EI_CLASS] == ELFCLASS64) {
        ret = load_elf_image<Elf64>(filename, mapped, img, swap, elf_note_fn, translate_fn,
                                    translate_opaque, 0, pentry, lowaddr, highaddr, pflags,
                                    elf_machine, clear_lsb, data_swab, as, load_rom, sym_cb);
    } else {
        ret = load_elf_image<Elf32>(filename, mapped, img, swap, elf_note_fn, translate_fn,
                                    translate_opaque, 0, pentry, lowaddr, highaddr, pflags,
                                    elf_machine, clear_lsb, data_swab, as, load_rom, sym_cb);
    }
    g_mapped_file_unref(mapped);
    return ret;
}

ssize_t load_elf_as(const char *filename, elf_note_fn_t elf_note_fn, translate_fn_t translate_fn,
                    void *translate_opaque, uint64_t *pentry, uint64_t *lowaddr,
                    uint64_t *highaddr, uint32_t *pflags, int elf_data_order, int elf_machine,
                    int clear_lsb, int data_swab, GuestAddressSpace *as)
{
    return load_elf_ram_sym(filename, elf_note_fn, translate_fn, translate_opaque, pentry,
                            lowaddr, highaddr, pflags, elf_data_order, elf_machine, clear_lsb,
                            data_swab, as, true, NULL);
}

ssize_t load_elf(const char *filename, elf_note_fn_t elf_note_fn, translate_fn_t translate_fn,
                 void *translate_opaque, uint64_t *pentry, uint64_t *lowaddr, uint64_t *highaddr,
                 uint32_t *pflags, int elf_data_order, int elf_machine, int clear_lsb,
                 int data_swab)
{
    return load_elf_as(filename, elf_note_fn, translate_fn, translate_opaque, pentry, lowaddr,
                       highaddr, pflags, elf_data_order, elf_machine, clear_lsb, data_swab,
                       NULL);
}

void load_elf_hdr(const char *filename, void *hdr, bool *is64, Error **errp)
{
    int fd = open(filename, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error_setg_file_open(errp, errno, filename);
        return;
    }
    uint8_t e_ident_local[EI_NIDENT];
    uint8_t *e_ident = hdr ? (uint8_t *)hdr : e_ident_local;
    if (read(fd, e_ident, EI_NIDENT) != EI_NIDENT) {
        error_setg_errno(errp, errno, "Failed to read file: %s", filename);
        goto out;
    }
    if (e_ident[0] != ELFMAG0 || e_ident[1] != ELFMAG1 || e_ident[2] != ELFMAG2 ||
        e_ident[3] != ELFMAG3) {
        error_setg(errp, "Bad ELF magic");
        goto out;
    }
    {
        bool is64l = e_ident[EI_CLASS] == ELFCLASS64;
        if (is64) {
            *is64 = is64l;
        }
        if (hdr) {
            size_t hdr_size = is64l ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
            size_t off = EI_NIDENT;
            while (off < hdr_size) {
                ssize_t r = read(fd, (uint8_t *)hdr + off, hdr_size - off);
                if (r == 0) {
                    error_setg(errp, "File too short: %s", filename);
                    goto out;
                }
                if (r < 0) {
                    if (errno == EINTR) {
                        continue;
                    }
                    error_setg_errno(errp, errno, "Failed to read file: %s", filename);
                    goto out;
                }
                off += r;
            }
        }
    }
out:
    close(fd);
}
