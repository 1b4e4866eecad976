// Protection of stored secrets (the password settings) under a machine key.
//
// The machine key is 32 random bytes in the file "machine.key" of the
// configuration directory, created with mode 0600 on first use. A protected
// value is
//   "VPR1" | 12-byte nonce | AES-256-GCM ciphertext | 16-byte tag
// with "VPR1" as additional authenticated data.
#pragma once

#include <string>

#include "Foundation/Utilities.h"

namespace vorlak {

class EProtectionError : public Exception {
public:
    using Exception::Exception;
};

// Encrypts a secret; creates the machine key when it does not exist yet.
std::string ProtectData(const std::string& plain, const std::string& configDir);
// Decrypts a protected value. Raises EProtectionError when the key is missing
// or the value was not made with it or was changed.
std::string UnprotectData(const std::string& blob, const std::string& configDir);
// The machine key file's name.
std::string MachineKeyFileName(const std::string& configDir);

}  // namespace vorlak
