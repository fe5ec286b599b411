/*
 * Embedded firmware bundle: writes the images carried in the executable into
 * a resource directory, together with manifest.json.
 *
 * Every file is replaced as a whole: the image goes to a temporary file in the
 * same directory, is flushed to disk and renamed over the old name, and the
 * directory is flushed after the rename. Temporary files that a killed
 * writer left are removed by the next writer of the directory. A reader therefore sees either the
 * old file or the complete new one. Files that already hold the right bytes
 * are left alone, so a second run only rewrites manifest.json. A file whose
 * size and SHA-256 are the image's is known to hold it without decompressing
 * the image.
 */
#include "system/firmware.h"
#include "system/firmware_table.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

namespace {

/* Closes a descriptor when the scope ends. */
struct FdGuard {
    int fd = -1;
    explicit FdGuard(int f) : fd(f) {}
    ~FdGuard() { if (fd >= 0) close(fd); }
    FdGuard(const FdGuard &) = delete;
    FdGuard &operator=(const FdGuard &) = delete;
};

/* Flushes a directory's entries to disk. Returns 0 or an errno value. */
int sync_directory(const std::string &path)
{
    FdGuard dir(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0) {
        return errno;
    }
    if (fsync(dir.fd) < 0 && errno != EINVAL) {
        return errno;
    }
    return 0;
}

std::string parent_of(const std::string &path)
{
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0) {
        return "/";
    }
    return path.substr(0, slash);
}

/*
 * Creates `path` and its missing parents with mode 0700; a component that
 * exists must be a directory (or a link to one). Each newly made directory
 * is made durable by flushing its parent. Returns 0 or an errno value.
 */
int make_directories(const std::string &path)
{
    size_t pos = 1;
    for (;;) {
        size_t slash = path.find('/', pos);
        std::string part = path.substr(0, slash);
        if (part.size() > 1 && part.back() != '/') {
            if (mkdir(part.c_str(), 0700) == 0) {
                /* The umask must not take the owner's access away. */
                if (chmod(part.c_str(), 0700) < 0) {
                    return errno;
                }
                int err = sync_directory(parent_of(part));
                if (err) {
                    return err;
                }
            } else {
                /* An existing directory is fine even where mkdir reports
                 * another error first (read-only mount, no write access). */
                int err = errno;
                struct stat st;
                if (stat(part.c_str(), &st) == 0) {
                    if (!S_ISDIR(st.st_mode)) {
                        return ENOTDIR;
                    }
                } else {
                    return err;
                }
            }
        }
        if (slash == std::string::npos) {
            return 0;
        }
        pos = slash + 1;
    }
}

/*
 * True when `path` is a regular file (not a link, device or pipe) of exactly
 * `size` bytes and `take` accepts each piece of it, given with its offset.
 */
template <typename Take>
bool read_whole_file(const std::string &path, size_t size, Take take)
{
    FdGuard file(open(path.c_str(),
                      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.fd < 0) {
        return false;
    }
    struct stat st;
    if (fstat(file.fd, &st) < 0 || !S_ISREG(st.st_mode) ||
        (uint64_t)st.st_size != size) {
        return false;
    }
    enum { CHUNK = 1 << 16 };
    std::unique_ptr<unsigned char[]> buf(new unsigned char[CHUNK]);
    size_t done = 0;
    for (;;) {
        ssize_t n = read(file.fd, buf.get(), CHUNK);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (n == 0) {
            return done == size;
        }
        if ((size_t)n > size - done || !take(buf.get(), (size_t)n, done)) {
            return false;
        }
        done += n;
    }
}

/*
 * True when `path` is a regular file holding exactly `size` bytes equal to
 * `data`.
 */
bool file_matches(const std::string &path, const unsigned char *data,
                  size_t size)
{
    return read_whole_file(path, size,
                           [&](const unsigned char *piece, size_t n,
                               size_t at) {
                               return memcmp(piece, data + at, n) == 0;
                           });
}

/*
 * True when the file of `fw`'s name in `dir` already holds its image: a
 * regular file of the image's size whose SHA-256 is the table's. The check
 * needs no decompression, which is most of a start's firmware preparation;
 * without a digest in the table it is false and the caller compares bytes.
 * OpenSSL's digest, not the crypto library's: that one is GLib's, about four
 * times slower on these megabytes, which would give back most of the gain.
 */
bool file_has_image_digest(const std::string &path, const EmbeddedFirmware *fw)
{
    static const unsigned char unknown[sizeof fw->sha256] = {};
    if (memcmp(fw->sha256, unknown, sizeof unknown) == 0 ||
        fw->size > (uint64_t)SIZE_MAX) {
        return false;
    }
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)> ctx(EVP_MD_CTX_new(),
                                                            EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        return false;
    }
    if (!read_whole_file(path, (size_t)fw->size,
                         [&](const unsigned char *piece, size_t n, size_t) {
                             return EVP_DigestUpdate(ctx.get(), piece, n) == 1;
                         })) {
        return false;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    return EVP_DigestFinal_ex(ctx.get(), md, &len) == 1 &&
           len == sizeof fw->sha256 && memcmp(md, fw->sha256, len) == 0;
}

/* True when `name` in the directory `dir` is the file open as `fd`. */
bool name_is(int dir, const char *name, int fd)
{
    struct stat by_name, open_file;
    return fstatat(dir, name, &by_name, AT_SYMLINK_NOFOLLOW) == 0 &&
           fstat(fd, &open_file) == 0 && by_name.st_dev == open_file.st_dev &&
           by_name.st_ino == open_file.st_ino;
}

/*
 * Creates the temporary file directory/.name.XXXXXX for writing, locked
 * exclusively (flock) through its descriptor for as long as the writer
 * lives: remove_dead_temps() tells a live writer's file by that lock. A
 * name that a sweep removed between the creation and the lock is given up
 * for another. Returns the descriptor, or a negative errno value.
 */
int create_locked_temp(const std::string &directory, const char *name,
                       std::string *temp)
{
    for (;;) {
        *temp = directory + "/." + name + ".XXXXXX";
        int fd = mkostemp(&(*temp)[0], O_CLOEXEC);
        if (fd < 0) {
            return -errno;
        }
        int rc;
        do {
            rc = flock(fd, LOCK_EX);
        } while (rc < 0 && errno == EINTR);
        if (rc < 0) {
            int err = errno;
            unlink(temp->c_str());
            close(fd);
            return -err;
        }
        if (name_is(AT_FDCWD, temp->c_str(), fd)) {
            return fd;
        }
        close(fd);
    }
}

/* True when `entry` is ".<name>.XXXXXX" for one of the bundle's names. */
bool temp_of_bundle(const char *entry, const EmbeddedFirmware *table,
                    size_t count)
{
    size_t length = strlen(entry);
    if (length < 9 || entry[0] != '.' || entry[length - 7] != '.') {
        return false;
    }
    for (size_t i = length - 6; i < length; i++) {
        char c = entry[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
              (c >= 'A' && c <= 'Z'))) {
            return false;
        }
    }
    std::string base(entry + 1, length - 8);
    if (base == "manifest.json") {
        return true;
    }
    for (size_t i = 0; i < count; i++) {
        if (base == table[i].name) {
            return true;
        }
    }
    return false;
}

/*
 * Removes the temporary files that writers killed before their rename left
 * in `directory`. A live writer holds a lock on its file, so only files
 * whose lock can be had are taken. Errors leave the files in place.
 */
void remove_dead_temps(const std::string &directory,
                       const EmbeddedFirmware *table, size_t count)
{
    FdGuard dir(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0) {
        return;
    }
    int listing_fd = dup(dir.fd);
    if (listing_fd < 0) {
        return;
    }
    DIR *listing = fdopendir(listing_fd);
    if (!listing) {
        close(listing_fd);
        return;
    }
    std::vector<std::string> names;
    while (const struct dirent *entry = readdir(listing)) {
        if (temp_of_bundle(entry->d_name, table, count)) {
            names.push_back(entry->d_name);
        }
    }
    closedir(listing);
    for (const std::string &name : names) {
        FdGuard file(openat(dir.fd, name.c_str(),
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st;
        if (file.fd < 0 || fstat(file.fd, &st) < 0 || !S_ISREG(st.st_mode) ||
            flock(file.fd, LOCK_EX | LOCK_NB) < 0) {
            continue;
        }
        if (name_is(dir.fd, name.c_str(), file.fd)) {
            unlinkat(dir.fd, name.c_str(), 0);
        }
    }
}

/*
 * Replaces directory/name with `size` bytes of `data`, mode 0600, through a
 * flushed temporary file and a rename; then flushes the directory. The
 * temporary file is removed again when a step fails. Returns 0 or an errno
 * value.
 */
int replace_file(const std::string &directory, const char *name,
                 const void *data, size_t size)
{
    std::string target = directory + "/" + name;
    std::string temp;
    int fd = create_locked_temp(directory, name, &temp);
    if (fd < 0) {
        return -fd;
    }
    int err = 0;
    if (fchmod(fd, 0600) < 0) {
        err = errno;
    }
    const unsigned char *p = (const unsigned char *)data;
    size_t left = size;
    while (!err && left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0) {
            if (errno != EINTR) {
                err = errno;
            }
            continue;
        }
        p += n;
        left -= n;
    }
    if (!err && fsync(fd) < 0) {
        err = errno;
    }
    /* The descriptor, and its lock, is closed only once the temporary name
     * is gone. */
    if (!err && rename(temp.c_str(), target.c_str()) < 0) {
        err = errno;
    }
    if (err) {
        unlink(temp.c_str());
    }
    close(fd);
    if (err) {
        return err;
    }
    return sync_directory(directory);
}

bool is_absolute(const char *directory)
{
    return directory && directory[0] == '/';
}

} // namespace

bool firmware_write_bundle(const char *directory,
                           const EmbeddedFirmware *table, size_t count,
                           const char *manifest, size_t manifest_size)
{
    if (!is_absolute(directory)) {
        fprintf(stderr, "resource directory must be absolute\n");
        return false;
    }
    std::string dir(directory);
    while (dir.size() > 1 && dir.back() == '/') {
        dir.pop_back();
    }

    int err = make_directories(dir);
    if (err) {
        fprintf(stderr, "cannot create firmware resource directory: %s\n",
                strerror(err));
        return false;
    }
    remove_dead_temps(dir, table, count);

    for (size_t i = 0; i < count; i++) {
        const EmbeddedFirmware *fw = &table[i];
        if (fw->size > (uint64_t)(uLong)-1) {
            fprintf(stderr, "embedded firmware decompression failed: %s\n",
                    fw->name);
            return false;
        }
        std::string path = dir + "/" + fw->name;
        if (file_has_image_digest(path, fw)) {
            continue;
        }
        size_t size = (size_t)fw->size;
        /* A stream that would produce more than the recorded size stops
         * with Z_BUF_ERROR; a shorter one shows in the produced length. */
        std::unique_ptr<unsigned char[]> image(new unsigned char[size]);
        uLongf produced = (uLongf)size;
        int rc = uncompress(image.get(), &produced, fw->data,
                            fw->compressed_size);
        if (rc != Z_OK || produced != size) {
            fprintf(stderr, "embedded firmware decompression failed: %s\n",
                    fw->name);
            return false;
        }

        if (file_matches(path, image.get(), size)) {
            continue;
        }
        err = replace_file(dir, fw->name, image.get(), size);
        if (err) {
            fprintf(stderr, "cannot cache firmware %s: %s\n", fw->name,
                    strerror(err));
            return false;
        }
    }

    if (replace_file(dir, "manifest.json", manifest, manifest_size)) {
        fprintf(stderr, "cannot persist firmware manifest\n");
        return false;
    }
    return true;
}

bool orvik_write_firmware(const char *directory)
{
    return firmware_write_bundle(directory, orvik_firmware,
                                 ORVIK_FIRMWARE_COUNT,
                                 orvik_firmware_manifest,
                                 orvik_firmware_manifest_size);
}

int orvik_prepare_resources(const char *directory)
{
    return orvik_write_firmware(directory) ? 0 : 1;
}

const char *orvik_guest_arch(void)
{
    return "x86_64";
}

const char *orvik_firmware_bundle(void)
{
    return orvik_firmware_bundle_id;
}
