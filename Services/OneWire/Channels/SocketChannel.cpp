/*
 * Implements the TCP transport, with optional stream encryption. SetAddress parses "host:port",
 * and SetEncryptionKey checks the key text of hyphen-separated hex pairs. DoOpen creates the
 * TCrtSocket under lock_ and connects either blocking or step by step. After each connect,
 * StartEncryption sends a random IV in clear and switches DoWrite and DoRead to a byte-wise cipher
 * feedback stream, built on the single-block AES function of CipherState. Each direction keeps its
 * own register and position. DoClose closes the socket, and ForgetKey wipes the key and both
 * registers, so every open starts a fresh stream.
 */
#include "SocketChannel.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <thread>
#include <vector>

#include "Foundation/Utilities.h"

namespace vorlak {

namespace {
// Most bytes one purge drops: a peer that never stops sending cannot hold the purge forever.
constexpr int32_t kPurgeLimit = 64 * 1024;
}  // namespace

// The AES block function: one 16-byte block encrypted with the raw cipher.
struct TTCPChannel::CipherState {
    EVP_CIPHER_CTX* ctx = nullptr;
    bool keyed = false;
    // The context is allocated once per channel, and construction throws if that fails.
    CipherState() : ctx(EVP_CIPHER_CTX_new()) {
        if (!ctx) throw Exception("Out of memory creating the cipher");
    }
    ~CipherState() { EVP_CIPHER_CTX_free(ctx); }
    // The key length picks AES-128, 192 or 256. ECB mode is used only as a raw single-block
    // function.
    void SetKey(const std::string& key) {
        const EVP_CIPHER* c = nullptr;
        switch (key.size()) {
            case 16: c = EVP_aes_128_ecb(); break;
            case 24: c = EVP_aes_192_ecb(); break;
            case 32: c = EVP_aes_256_ecb(); break;
            default: throw Exception("Invalid key size");
        }
        EVP_CIPHER_CTX_reset(ctx);
        if (EVP_EncryptInit_ex(ctx, c, nullptr, reinterpret_cast<const unsigned char*>(key.data()), nullptr) != 1)
            throw Exception("Invalid key size");
        // With padding off, each 16-byte update gives exactly 16 bytes of output.
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        keyed = true;
    }
    void Forget() {
        EVP_CIPHER_CTX_reset(ctx);
        keyed = false;
    }
    void Encrypt(uint8_t block[16]) {
        // The output buffer has room for a block beyond the input, which an update call may write.
        uint8_t out[32];
        int len = 0;
        if (!keyed || EVP_EncryptUpdate(ctx, out, &len, block, 16) != 1 || len != 16)
            throw Exception("Cipher failure");
        std::memcpy(block, out, 16);
        OPENSSL_cleanse(out, sizeof out);
    }
};

// The defaults are a 5000 ms read timeout and a 10000 ms connect timeout.
TTCPChannel::TTCPChannel() : cipher_(std::make_unique<CipherState>()) {
    SetReadTimeout(5000);
    SetConnectTimeout(10000);
}

TTCPChannel::~TTCPChannel() {
    // No status callback from a destructor: its owner may be half destroyed itself.
    OnStatus = nullptr;
    try {
        // Close errors are ignored, because a destructor must not throw.
        Close();
    } catch (...) {
    }
    // The socket is freed under lock_, and the cipher registers are wiped.
    std::lock_guard<std::recursive_mutex> g(lock_);
    socket_.reset();
    OPENSSL_cleanse(encryptRegister_, sizeof encryptRegister_);
    OPENSSL_cleanse(decryptRegister_, sizeof decryptRegister_);
}

void TTCPChannel::SetAddress(const std::string& value) {
    if (value == address_) return;
    std::string host, portText;
    // The text is split at the first ':'. Without a colon the whole text is the port and the host
    // is empty.
    size_t p = value.find(':');
    if (p != std::string::npos) {
        host = value.substr(0, p);
        // At most 10 characters of port text are used. "gateway:4001" gives host "gateway" and
        // port 4001.
        portText = value.substr(p + 1, 10);
    } else {
        portText = value.substr(0, 10);
    }
    int32_t port = StrToInt(portText);
    // A port is 16 bits: a larger number is refused instead of being cut.
    if (port < 0 || port > 65535) throw Exception("Invalid channel address: " + value);
    host_ = host;
    port_ = uint16_t(port);
    address_ = value;
}

std::string TTCPChannel::KeyTextToBytes(const std::string& text) {
    std::string bytes;
    // Only the two digits at each pair position are read, so the separator characters are never
    // checked. For "01-02", pos 0 reads 01, pos 3 reads 02, and pos 6 ends the loop.
    size_t pos = 0;  // 0-based: the pairs start at 0, 3, 6, ...
    while (pos + 1 < text.size()) {
        size_t len = std::min<size_t>(2, text.size() - pos);
        int v = 0;
        for (size_t i = 0; i < len; ++i) {
            int d = HexDigitValue(text[pos + i]);
            if (d < 0)
                throw Exception(
                    "Invalid encryption key! Valid format is: 01-02-03-04-05-06-07-08-09-0A-0B-0C-0D-0E-0F-10");
            v = v * 16 + d;
        }
        bytes += char(v);
        pos += 3;
    }
    // Empty text gives no key, which is allowed; any other length must be 16, 24 or 32 bytes.
    if (!bytes.empty() && bytes.size() != 16 && bytes.size() != 24 && bytes.size() != 32) {
        OPENSSL_cleanse(bytes.data(), bytes.size());
        throw Exception("Invalid key length! Supported sizes are: 128, 192 and 256 bits.");
    }
    return bytes;
}

void TTCPChannel::SetEncryptionKey(const std::string& value) {
    if (value == encryptionKey_) return;
    // The key is converted only to check it, and the bytes are wiped at once. The text is kept and
    // converted again at each StartEncryption.
    std::string bytes = KeyTextToBytes(value);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    if (!encryptionKey_.empty()) OPENSSL_cleanse(encryptionKey_.data(), encryptionKey_.size());
    encryptionKey_ = value;
}

// True once more than 39 sockets are connecting.
bool TTCPChannel::TooManyConnecting() { return ConnectingSockets.load() > 39; }

// BytesSent is 0 before the first open creates a socket.
int64_t TTCPChannel::BytesSent() const { return socket_ ? socket_->BytesSent : 0; }

bool TTCPChannel::SocketConnecting() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return socket_ && socket_->IsConnecting();
}

bool TTCPChannel::ConnectThrottled(uint32_t interval) {
    // A non-blocking connect in progress bypasses the throttle, so its progress is checked on
    // every call.
    if (!Blocking && SocketConnecting()) {
        lastConnectTick_.store(GetTickCount());
        Open();
        return IsOpen();
    }
    bool result = TCustomChannel::ConnectThrottled(interval);
    // The next try is pushed to 3000 ms from now. With an interval of 10000, last = now - 7000, so
    // the interval is reached 3000 ms later.
    if (!result && !Blocking && TooManyConnecting()) lastConnectTick_.store(GetTickCount() - interval + 3000);
    return result;
}

bool TTCPChannel::DoOpen() {
    if (IsOpen()) DoClose();
    bool result;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        if (!socket_) {
            socket_ = std::make_unique<TCrtSocket>();
            // Socket waits also end when the channel is aborted.
            socket_->WakeFd = AbortHandle();
        }
        if (Blocking) {
            socket_->ConnectTimeout = ConnectTimeout();
            result = socket_->Connect(host_, port_, 0);
        } else if (socket_->IsConnecting()) {
            result = socket_->AsyncCheckConnected(0);
        } else {
            // No new connect is started while too many are pending.
            if (TooManyConnecting()) return false;
            socket_->ConnectTimeout = ConnectTimeout();
            socket_->ConnectAsync(host_, port_, 0);
            std::this_thread::yield();
            result = socket_->AsyncCheckConnected(0);
        }
    }
    // Encryption starts before Open sets status 2, so the IV is sent before any caller data.
    if (result) StartEncryption();
    return result;
}

void TTCPChannel::GenerateIV(uint8_t iv[16]) {
    if (RAND_bytes(iv, 16) != 1) throw Exception("The random source failed to give an initialisation vector");
}

void TTCPChannel::StartEncryption() {
    // The link stays in clear when Encryption is off or no key is set.
    encryptActive_ = false;
    if (!Encryption || encryptionKey_.empty()) return;
    std::string key = KeyTextToBytes(encryptionKey_);
    uint8_t iv[16];
    try {
        GenerateIV(iv);
        // Both directions start from the same IV, with no keystream bytes used yet.
        std::memcpy(encryptRegister_, iv, 16);
        std::memcpy(decryptRegister_, iv, 16);
        encryptPos_ = 0;
        decryptPos_ = 0;
        cipher_->SetKey(key);
    } catch (...) {
        OPENSSL_cleanse(key.data(), key.size());
        throw;
    }
    OPENSSL_cleanse(key.data(), key.size());
    uint8_t wire[16];
    // The IV is sent as its bytes 1 to 15 followed by byte 0.
    std::memcpy(wire, iv + 1, 15);
    wire[15] = iv[0];
    // encryptActive_ is still false here, so DoWrite sends the IV unencrypted.
    DoWrite(wire, 16);  // in clear and not traced
    encryptActive_ = true;
}

void TTCPChannel::EncryptBlock(uint8_t block[16]) { cipher_->Encrypt(block); }

void TTCPChannel::DoWrite(const void* buffer, int32_t count) {
    if (!socket_) throw Exception("Socket not open");
    if (count <= 0) return;
    if (!encryptActive_) {
        socket_->Send(buffer, uint32_t(count));
        return;
    }
    const auto* in = static_cast<const uint8_t*>(buffer);
    // The output goes to a separate buffer, so the caller's buffer is not changed.
    std::vector<uint8_t> out(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        // encryptPos_ counts the unused keystream bytes. At 0 the register is encrypted into a new
        // block of 16. Each output byte is the input byte XOR the register byte, and that output
        // byte replaces the register byte.
        if (encryptPos_ == 0) {
            EncryptBlock(encryptRegister_);
            encryptPos_ = 16;
        }
        int j = 16 - encryptPos_;
        encryptRegister_[j] ^= in[i];
        out[size_t(i)] = encryptRegister_[j];
        --encryptPos_;
    }
    socket_->Send(out.data(), uint32_t(count));
}

int32_t TTCPChannel::DoRead(void* buffer, int32_t count) {
    if (!socket_) throw Exception("Socket not open");
    int32_t n = socket_->Receive(buffer, count);
    if (encryptActive_) {
        auto* p = static_cast<uint8_t*>(buffer);
        for (int32_t i = 0; i < n; ++i) {
            if (decryptPos_ == 0) {
                EncryptBlock(decryptRegister_);
                decryptPos_ = 16;
            }
            int j = 16 - decryptPos_;
            uint8_t c = p[i];
            p[i] = uint8_t(c ^ decryptRegister_[j]);
            // The register takes the received ciphertext byte, which keeps it in step with the
            // sender's register.
            decryptRegister_[j] = c;
            --decryptPos_;
        }
    }
    return n;
}

void TTCPChannel::DoPurge(bool input, bool output) {
    // Only input is dropped; an output purge does nothing here.
    if (!input || !socket_) return;
    uint8_t chunk[1024];
    int32_t dropped = 0;
    // The purge stops once a read gives 0 or less, or once 64 KiB have been dropped.
    while (dropped < kPurgeLimit) {
        // DoRead, not the socket: on an encrypted link the dropped bytes still move the
        // receiving CFB register, so the stream stays in step with the adapter.
        int32_t n = DoRead(chunk, sizeof chunk);
        if (n <= 0) break;
        dropped += n;
    }
    OPENSSL_cleanse(chunk, sizeof chunk);
}

void TTCPChannel::ForgetKey() {
    cipher_->Forget();
    encryptActive_ = false;
    OPENSSL_cleanse(encryptRegister_, sizeof encryptRegister_);
    OPENSSL_cleanse(decryptRegister_, sizeof decryptRegister_);
    encryptPos_ = decryptPos_ = 0;
}

void TTCPChannel::DoClose() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // Close is passed true unless FailIO marked the channel failed.
    if (socket_) socket_->Close(!failed_.load());
    // The key and registers are wiped, so a reopen starts again from a new IV.
    ForgetKey();
}

void TTCPChannel::DoWaitInput(uint32_t milliseconds) {
    // Without a socket or handle, the wait falls back to the abort handle alone.
    if (!socket_ || socket_->Handle() == -1) return TCustomChannel::DoWaitInput(milliseconds);
    socket_->WaitReadable(milliseconds);  // also ends when the channel is aborted (WakeFd)
}

}  // namespace vorlak
