/*
 * Encrypts short secrets with AES-256-GCM under one key per user and decrypts them again. Both
 * directions first call load_key, which reads the key file in the user's configuration folder and
 * creates it when it does not exist. The key is read from disk on each call and wiped when the
 * call ends, so no copy stays in a global. A sealed blob is the version byte, the nonce, the
 * ciphertext and the tag, in that order; the associated data is authenticated but not stored, so
 * unseal needs the same value that seal was given.
 */
#include "frontend/platform/sealed.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "frontend/platform/error.h"
#include "frontend/platform/lock.h"

namespace orvik {
namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
constexpr unsigned char kVersion = 1;

// Held for the whole of load_key. The temporary file name differs only by process id, so two
// threads creating a key at once would collide on O_EXCL.
std::mutex key_mutex;

// Wipes the key bytes on every way out, exceptions included; copying is deleted so that no second
// copy is made by accident. The bytes are uninitialized until read_key or fill_random fills them.
struct Key {
  unsigned char bytes[kKeyBytes];
  Key() = default;
  Key(const Key&) = delete;
  ~Key() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

// getrandom may return fewer bytes than asked or be interrupted by a signal, hence the loop. On
// false, errno still holds the cause, which load_key reports.
bool fill_random(unsigned char* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::getrandom(out + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

Error key_error(const std::string& what, int err) {
  return Error("IO_ERROR", "Cannot use the sealing key: " + what + ": " + std::strerror(err));
}

// Reads exactly one key from an owner-only regular file of this user.
bool read_key(int fd, Key& key) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) throw key_error("stat", errno);
  // Checked on the open descriptor, so the file tested is the file read. Mode 0600 passes; 0640
  // leaves 040 after the mask and is refused.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    throw Error("IO_ERROR", "Sealing key file is not an owner-only file of this user");
  }
  std::size_t done = 0;
  while (done < kKeyBytes) {
    ssize_t n = ::pread(fd, key.bytes + done, kKeyBytes - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw key_error("read", errno);
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  // The size test catches files that are too long: with 33 bytes the loop still reads 32, but
  // st_size differs and the result is false.
  return done == kKeyBytes && st.st_size == static_cast<off_t>(kKeyBytes);
}

// The user's key, made on first use. A key is published by link(2) from a
// fully written temporary file, so two first users agree on one key.
void load_key(Key& key) {
  std::lock_guard<std::mutex> hold(key_mutex);
  const std::filesystem::path folder = user_config_folder();
  ensure_private_directory(folder);
  const std::filesystem::path path = folder / "sealed.key";
  // The first pass may have to create the key; the second then reads what was published.
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
      bool whole = false;
      try {
        whole = read_key(fd, key);
      } catch (...) {
        ::close(fd);
        throw;
      }
      ::close(fd);
      if (!whole) throw Error("IO_ERROR", "Sealing key file is damaged");
      return;
    }
    if (errno != ENOENT) throw key_error("open", errno);
    Key fresh;
    if (!fill_random(fresh.bytes, kKeyBytes)) throw key_error("random", errno);
    const std::filesystem::path temp = folder / (".sealed.key." + std::to_string(::getpid()) + ".tmp");
    int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) throw key_error("create", errno);
    bool written = ::write(out, fresh.bytes, kKeyBytes) == static_cast<ssize_t>(kKeyBytes) && ::fsync(out) == 0;
    // close and unlink may overwrite errno, so it is saved before each of them.
    int saved = errno;
    ::close(out);
    if (!written) {
      ::unlink(temp.c_str());
      throw key_error("write", saved);
    }
    // link fails with EEXIST instead of replacing an existing file. A rename would overwrite a key
    // that another process may already have sealed with.
    int linked = ::link(temp.c_str(), path.c_str());
    saved = errno;
    ::unlink(temp.c_str());
    if (linked != 0 && saved != EEXIST) throw key_error("publish", saved);
    // Read back whichever key won.
  }
  throw Error("IO_ERROR", "Sealing key file is damaged");
}

struct CipherDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

// Relative or empty values are skipped: XDG_CONFIG_HOME=cfg with HOME=/home/u gives
// /home/u/.config/orvik.
std::filesystem::path user_config_folder() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config && config[0] == '/') return std::filesystem::path(config) / "orvik";
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::filesystem::path(home) / ".config" / "orvik";
  throw Error("IO_ERROR", "User configuration folder unavailable");
}

std::string seal(const std::string& plain, const std::string& associated) {
  Key key;
  load_key(key);
  // GCM breaks down if a nonce repeats under one key, so each call draws a new one.
  unsigned char nonce[kNonceBytes];
  if (!fill_random(nonce, sizeof nonce)) throw Error("IO_ERROR", "Cannot seal secret");
  std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter> ctx(EVP_CIPHER_CTX_new());
  // For 5 bytes of plain text the blob is 1 + 12 + 5 + 16 = 34 bytes, with the tag at offset 18.
  std::string out(1 + kNonceBytes + plain.size() + kTagBytes, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  bytes[0] = kVersion;
  std::copy(nonce, nonce + kNonceBytes, bytes + 1);
  int len = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes, nonce) == 1;
  if (ok && !associated.empty()) {
    // A null output pointer marks the input as associated data.
    ok = EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(associated.data()),
                           static_cast<int>(associated.size())) == 1;
  }
  ok = ok && EVP_EncryptUpdate(ctx.get(), bytes + 1 + kNonceBytes, &len,
                               reinterpret_cast<const unsigned char*>(plain.data()),
                               static_cast<int>(plain.size())) == 1;
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), bytes + 1 + kNonceBytes + len, &len) == 1;
  // The tag exists only after the final step, so this order matters.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes,
                                 bytes + 1 + kNonceBytes + plain.size()) == 1;
  if (!ok) throw Error("IO_ERROR", "Cannot seal secret");
  return out;
}

// Returns false, with plain empty, for a malformed blob or a failed authentication; trouble with
// the key file throws instead.
bool unseal(const std::string& blob, std::string& plain, const std::string& associated) {
  plain.clear();
  // The shortest valid blob is 29 bytes, an empty secret. This also keeps the size subtraction
  // below from wrapping around.
  if (blob.size() < 1 + kNonceBytes + kTagBytes || static_cast<unsigned char>(blob[0]) != kVersion) return false;
  Key key;
  load_key(key);
  const auto* bytes = reinterpret_cast<const unsigned char*>(blob.data());
  const std::size_t size = blob.size() - 1 - kNonceBytes - kTagBytes;
  std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter> ctx(EVP_CIPHER_CTX_new());
  std::string out(size, '\0');
  int len = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes, bytes + 1) == 1;
  if (ok && !associated.empty()) {
    ok = EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(associated.data()),
                           static_cast<int>(associated.size())) == 1;
  }
  ok = ok && EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                               bytes + 1 + kNonceBytes, static_cast<int>(size)) == 1;
  // Must precede the final step, which compares this tag with the computed one.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes,
                                 const_cast<unsigned char*>(bytes + 1 + kNonceBytes + size)) == 1;
  ok = ok && EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &len) == 1;
  if (!ok) {
    // The update step has already written decrypted bytes that failed authentication; they are
    // wiped and never reach the caller.
    OPENSSL_cleanse(out.data(), out.size());
    return false;
  }
  plain = std::move(out);
  return true;
}

}  // namespace orvik
