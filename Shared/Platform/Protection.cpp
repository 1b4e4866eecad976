/*
 * Encrypts and decrypts stored secrets with AES-256-GCM under a 32-byte machine key kept in the
 * configuration directory. ProtectData loads the key, or creates it by writing random bytes under
 * a temporary name and linking them into place, then emits magic, a random nonce, the ciphertext
 * and the tag. UnprotectData only reads an existing key, checks the blob's length and magic, and
 * verifies the tag with the magic as authenticated data. Key bytes live in a TKey, so they are
 * wiped on every exit, including thrown ones.
 */
#include "Platform/Protection.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "Platform/SettingsStore.h"

namespace vorlak {

namespace {

const char kMagic[4] = {'V', 'P', 'R', '1'};
const size_t kKeySize = 32, kNonceSize = 12, kTagSize = 16;

// Holds key bytes on the stack; the destructor cleanses them so no copy of the key outlives the
// call.
struct TKey {
    unsigned char bytes[kKeySize];
    ~TKey() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

// Returns false only when the file does not exist; any other open error throws, so a key that
// cannot be read is never silently replaced by a new one.
bool ReadKey(const std::string& file, TKey& key) {
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return false;
        throw EProtectionError("cannot read the machine key " + file + ": " + strerror(errno));
    }
    size_t got = 0;
    // Retries on EINTR and accumulates short reads; end of file before 32 bytes leaves got short
    // and is rejected below.
    while (got < kKeySize) {
        ssize_t n = read(fd, key.bytes + got, kKeySize - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += size_t(n);
    }
    // The extra read must hit end of file (0), so a 33-byte file fails just as a 31-byte one does.
    unsigned char extra;
    ssize_t more = read(fd, &extra, 1);
    close(fd);
    if (got != kKeySize || more != 0)
        throw EProtectionError("the machine key " + file + " is damaged (it must hold exactly 32 bytes)");
    return true;
}

void LoadOrCreateKey(const std::string& dir, TKey& key) {
    std::string file = MachineKeyFileName(dir);
    if (ReadKey(file, key)) return;
    // EEXIST is accepted, since the folder may already exist without the key.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw EProtectionError("cannot create the directory " + dir + ": " + strerror(errno));
    if (RAND_bytes(key.bytes, kKeySize) != 1)
        throw EProtectionError("no random bytes for the machine key");
    // Written under a temporary name and linked into place, so that a reader
    // never sees a half-written key and two processes agree on one key.
    std::string temp = file + ".XXXXXX";
    int fd = mkstemp(temp.data());
    if (fd < 0) throw EProtectionError("cannot create the machine key " + file + ": " + strerror(errno));
    bool ok = fchmod(fd, NewPrivateFileMode(dir)) == 0 && write(fd, key.bytes, kKeySize) == ssize_t(kKeySize) &&
              fsync(fd) == 0;
    // Saved before close, which may overwrite errno.
    int err = errno;
    close(fd);
    if (!ok) {
        unlink(temp.c_str());
        throw EProtectionError("cannot create the machine key " + file + ": " + strerror(err));
    }
    // Unlike rename, link refuses an existing target, so a racing process cannot replace a key
    // that another process already used; the temporary name is removed either way.
    int linked = link(temp.c_str(), file.c_str());
    err = errno;
    unlink(temp.c_str());
    if (linked != 0) {
        if (err == EEXIST && ReadKey(file, key)) return;  // another process was first
        throw EProtectionError("cannot create the machine key " + file + ": " + strerror(err));
    }
}

// Deleter for unique_ptr, so the cipher context is freed on every throw.
struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

std::string MachineKeyFileName(const std::string& configDir) { return configDir + "/machine.key"; }

std::string ProtectData(const std::string& plain, const std::string& configDir) {
    TKey key;
    LoadOrCreateKey(configDir, key);
    // Magic (4) + nonce (12) + ciphertext (same length as the plaintext in GCM) + tag (16): a
    // 5-byte secret gives 37 bytes.
    std::string out(sizeof kMagic + kNonceSize + plain.size() + kTagSize, '\0');
    auto* p = reinterpret_cast<unsigned char*>(out.data());
    memcpy(p, kMagic, sizeof kMagic);
    unsigned char* nonce = p + sizeof kMagic;
    unsigned char* body = nonce + kNonceSize;
    if (RAND_bytes(nonce, kNonceSize) != 1) throw EProtectionError("no random bytes for protection");
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    // The first update passes the magic as additional data only (null output), so changing "VPR1"
    // breaks the tag; GCM's final step adds no bytes, so the tag lands right after plain.size()
    // bytes.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonceSize), nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes, nonce) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, p, sizeof kMagic) != 1 ||
        EVP_EncryptUpdate(ctx.get(), body, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                          int(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), body + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kTagSize), body + plain.size()) != 1)
        throw EProtectionError("cannot protect the value");
    return out;
}

std::string UnprotectData(const std::string& blob, const std::string& configDir) {
    // 32 bytes is the minimum, which is exactly what an empty secret produces.
    if (blob.size() < sizeof kMagic + kNonceSize + kTagSize || memcmp(blob.data(), kMagic, sizeof kMagic) != 0)
        throw EProtectionError("the protected value has an unknown form");
    TKey key;
    // Never creates a key: a new key could not read old blobs anyway.
    if (!ReadKey(MachineKeyFileName(configDir), key))
        throw EProtectionError("the machine key " + MachineKeyFileName(configDir) + " is missing");
    const auto* p = reinterpret_cast<const unsigned char*>(blob.data());
    const unsigned char* nonce = p + sizeof kMagic;
    const unsigned char* body = nonce + kNonceSize;
    // For example, a 37-byte blob gives 37 - 4 - 12 - 16 = 5 bytes of plaintext.
    size_t bodySize = blob.size() - sizeof kMagic - kNonceSize - kTagSize;
    std::string plain(bodySize, '\0');
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    unsigned char tag[kTagSize];
    memcpy(tag, body + bodySize, kTagSize);
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    // The expected tag must be set before the final step, which performs the verification and
    // fails on any mismatch.
    bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonceSize), nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes, nonce) == 1 &&
              EVP_DecryptUpdate(ctx.get(), nullptr, &len, p, sizeof kMagic) == 1 &&
              EVP_DecryptUpdate(ctx.get(), out, &len, body, int(bodySize)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTagSize), tag) == 1 &&
              EVP_DecryptFinal_ex(ctx.get(), out + len, &len) == 1;
    if (!ok) {
        // Wipes the unauthenticated plaintext that was already decrypted before throwing.
        OPENSSL_cleanse(plain.data(), plain.size());
        throw EProtectionError("the protected value cannot be read with this machine's key");
    }
    return plain;
}

}  // namespace vorlak
