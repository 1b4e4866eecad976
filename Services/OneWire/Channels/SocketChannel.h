// The byte channel over TCP to a network adapter that passes the DS2480B
// byte stream on. It connects without blocking the caller, holds new
// connects back while 40 sockets of the process are connecting, and can
// encrypt the stream with AES in CFB mode (128-bit feedback) under a
// pre-shared key: the channel first sends 16 IV bytes in clear (the IV
// rotated left by one byte), then every byte in both directions is encrypted.
#pragma once

#include <memory>

#include "CustomChannel.h"
#include "Sockets/uCrtSock.h"

namespace vorlak {

class TTCPChannel : public TCustomChannel {
public:
    TTCPChannel();
    ~TTCPChannel() override;

    // "host:port" (the port 0..65535), or a port alone (empty host).
    void SetAddress(const std::string& value) override;
    bool ConnectThrottled(uint32_t interval) override;

    const std::string& Host() const { return host_; }
    uint16_t Port() const { return port_; }
    bool Blocking = false;
    bool Encryption = false;
    const std::string& EncryptionKey() const { return encryptionKey_; }
    // Hexadecimal byte pairs, one separator between pairs ("01-02-...-10"); 16, 24 or 32 bytes,
    // or empty for no encryption. A bad key raises and leaves the old one.
    void SetEncryptionKey(const std::string& value);
    static std::string KeyTextToBytes(const std::string& text);
    static bool TooManyConnecting();

    bool EncryptActive() const { return encryptActive_; }
    // Bytes the socket has moved (for tests and statistics); 0 without a socket.
    int64_t BytesSent() const;

protected:
    void DoWrite(const void* buffer, int32_t count) override;
    int32_t DoRead(void* buffer, int32_t count) override;
    void DoPurge(bool input, bool output) override;
    bool DoOpen() override;
    void DoClose() override;
    void DoWaitInput(uint32_t milliseconds) override;
    // Fills the 16 IV bytes of a new connection from the system's cryptographic random source.
    virtual void GenerateIV(uint8_t iv[16]);

private:
    void StartEncryption();
    void EncryptBlock(uint8_t block[16]);
    void ForgetKey();
    bool SocketConnecting();

    std::string host_;
    uint16_t port_ = 10001;
    std::string encryptionKey_;
    std::unique_ptr<TCrtSocket> socket_;
    struct CipherState;
    std::unique_ptr<CipherState> cipher_;
    bool encryptActive_ = false;
    uint8_t encryptRegister_[16] = {};
    uint8_t encryptPos_ = 0;
    uint8_t decryptRegister_[16] = {};
    uint8_t decryptPos_ = 0;
};

}  // namespace vorlak
