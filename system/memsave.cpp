// memsave and pmemsave: guest memory written to a file.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "hw/core/cpu.h"
#include "system/memory.h"
#include "system/vcpu-memory.h"
#include "system/physmem.h"
#include "util/error.h"
#include "yapi/yapi-commands-machine.h"

namespace {

// Dumps a span of guest memory into a host file, either as one CPU sees it or from the physical
// address space. Both commands create or truncate the file, then loop: a piece of at most kPiece
// bytes is read into a stack buffer and passed to write_all before the next is fetched. A failed
// write sets errp and ends the loop, leaving the earlier pieces in the file.
enum { kPiece = 1024 };

// write may take fewer bytes than offered, so the loop resumes after the part taken. An
// interrupted call is retried, while a return of zero counts as failure and so cannot loop
// forever.
bool write_all(int fd, const uint8_t *buf, size_t len)
{
    while (len) {
        ssize_t n = write(fd, buf, len);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        buf += n;
        len -= n;
    }
    return true;
}

}  // namespace

void ymp_memsave(uint64_t addr, uint64_t size, const char *filename, bool has_cpu_index,
                 int64_t cpu_index, Error **errp)
{
    CPUState *cpu = nullptr, *c;
    int64_t index = has_cpu_index ? cpu_index : 0;
    CPU_FOREACH(c) {
        if (c->cpu_index == index) {
            cpu = c;
            break;
        }
    }
    // Checked before the open, whose O_TRUNC would otherwise empty an existing file for a bad
    // index.
    if (!cpu) {
        error_setg(errp, "Parameter '%s' expects %s", "cpu-index", "a CPU number");
        return;
    }
    int fd = open(filename, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        error_setg_file_open(errp, errno, filename);
        return;
    }
    // The loop moves addr and size, but the error names the range as requested.
    const uint64_t orig_addr = addr, orig_size = size;
    uint8_t buf[kPiece];
    while (size != 0) {
        size_t l = size < sizeof(buf) ? size : sizeof(buf);
        if (cpu_memory_rw_debug(cpu, addr, buf, l, false) != 0) {
            error_setg(errp, "Invalid addr 0x%016llx/size %llu specified",
                       (unsigned long long)orig_addr, (unsigned long long)orig_size);
            break;
        }
        if (!write_all(fd, buf, l)) {
            error_setg(errp, "writing memory to '%s' failed", filename);
            break;
        }
        addr += l;
        size -= l;
    }
    close(fd);
}

void ymp_pmemsave(uint64_t addr, uint64_t size, const char *filename, Error **errp)
{
    int fd = open(filename, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        error_setg_file_open(errp, errno, filename);
        return;
    }
    uint8_t buf[kPiece];
    while (size != 0) {
        // A size of 2500 goes out as 1024, 1024 and 452 bytes.
        size_t l = size < sizeof(buf) ? size : sizeof(buf);
        // Pieces that reach no RAM read as the unassigned region gives them.
        address_space_read(&address_space_memory, addr, MEMTXATTRS_UNSPECIFIED, buf, l);
        if (!write_all(fd, buf, l)) {
            error_setg(errp, "writing memory to '%s' failed", filename);
            break;
        }
        addr += l;
        size -= l;
    }
    close(fd);
}
