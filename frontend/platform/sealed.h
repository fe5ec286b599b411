// Per-user sealed secrets.
//
// A secret is sealed with AES-256-GCM under a random key that only this user
// can read: the file "sealed.key" in the user's configuration folder
// ($XDG_CONFIG_HOME/orvik, else $HOME/.config/orvik; directory 0700, file
// 0600), made on first use. A sealed blob is a version byte, the 12-byte
// nonce, the cipher text and the 16-byte tag. Another user's blob, a blob
// of another key and a damaged blob all fail to open.
#pragma once

#include <filesystem>
#include <string>

namespace orvik {

// The per-user configuration folder of this program (not created here).
// Throws IO_ERROR "User configuration folder unavailable" when neither
// XDG_CONFIG_HOME nor HOME is an absolute path.
std::filesystem::path user_config_folder();

// Seals `plain`; `associated` is authenticated but not stored. Throws
// IO_ERROR "Cannot seal secret" (and the key file's errors).
std::string seal(const std::string& plain, const std::string& associated = std::string());

// Opens a blob of seal(). Returns false (leaving `plain` empty) when the blob
// is damaged, of another key or of other associated data; throws the key
// file's errors.
bool unseal(const std::string& blob, std::string& plain, const std::string& associated = std::string());

}  // namespace orvik
