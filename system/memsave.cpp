// memsave and pmemsave: guest memory written to a file.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "system/memory.h"
#include "system/physmem.h"
#include "util/error.h"
#include "yapi/yapi-commands-machine.h"

namespace {

enum { kPiece = 1024 };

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
    // Virtual addresses need a vCPU's view: no vCPU exists until the CPU
    // model is part of the build.
    error_setg(errp, "Parameter '%s' expects %s", "cpu-index", "a CPU number");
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
