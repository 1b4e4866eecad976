// The TCP channel over a real loopback connection to an adapter whose bytes
// come from the fuzzer. The channel sends the password and reads the two
// reply bytes, as a controller does, then reads whatever the adapter sends
// until it closes. Oracles: no crash; the adapter gets the password in the
// clear form it expects (after the 16 IV bytes when encrypted); the reply
// is accepted exactly when it reads "OK"; every byte after the reply comes
// out of the channel in order, decrypted by the channel's own CFB when
// encrypted (the adapter side encrypts with OpenSSL's CFB-128 mode).
//
// Input: byte 0 bit 0 = encrypted, bit 1 = the adapter closes before sending
// anything; the rest is what the adapter sends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "SocketChannel.h"

using namespace vorlak;

namespace {

const char* kKey = "01-23-45-67-89-AB-CD-EF-FE-DC-BA-98-76-54-32-10";
const std::string kPassword = "adapter-pw";

void Check(bool ok) {
    if (!ok) std::abort();
}

int Listener(uint16_t& port) {
    static int fd = -1;
    static uint16_t p = 0;
    if (fd < 0) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        Check(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 4) == 0);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        p = ntohs(a.sin_port);
    }
    port = p;
    return fd;
}

bool ReadAll(int fd, uint8_t* out, size_t n) {
    while (n > 0) {
        ssize_t r = ::recv(fd, out, n, 0);
        if (r <= 0) return false;
        out += r;
        n -= size_t(r);
    }
    return true;
}

std::string Cfb(const std::string& key, const uint8_t iv[16], const std::string& in, bool encrypt) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, EVP_aes_128_cfb128(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), iv,
                      encrypt ? 1 : 0);
    std::string out(in.size() + 16, '\0');
    int len = 0;
    EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                     reinterpret_cast<const unsigned char*>(in.data()), int(in.size()));
    EVP_CIPHER_CTX_free(ctx);
    out.resize(size_t(len));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 4096) return 0;
    const bool encrypted = data[0] & 1;
    const bool closeFirst = data[0] & 2;
    const std::string adapter(reinterpret_cast<const char*>(data + 1), size - 1);

    uint16_t port = 0;
    const int listener = Listener(port);
    TTCPChannel ch;
    ch.Blocking = true;
    ch.SetAddress("127.0.0.1:" + std::to_string(port));
    ch.SetReadTimeout(200);
    ch.SetConnectTimeout(2000);
    if (encrypted) {
        ch.Encryption = true;
        ch.SetEncryptionKey(kKey);
    }
    ch.Open();
    Check(ch.IsOpen() && ch.EncryptActive() == encrypted);
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    Check(fd >= 0);

    const std::string key = TTCPChannel::KeyTextToBytes(kKey);
    uint8_t iv[16] = {};
    if (encrypted) {
        uint8_t wire[16];
        Check(ReadAll(fd, wire, 16));
        iv[0] = wire[15];
        for (int i = 0; i < 15; ++i) iv[i + 1] = wire[i];
    }
    // The controller's exchange: the password, then exactly two reply bytes.
    ch.WriteSecret(kPassword);
    std::string pw(kPassword.size(), '\0');
    Check(ReadAll(fd, reinterpret_cast<uint8_t*>(pw.data()), pw.size()));
    if (encrypted) pw = Cfb(key, iv, pw, false);
    Check(pw == kPassword);

    if (!closeFirst) {
        const std::string wire = encrypted ? Cfb(key, iv, adapter, true) : adapter;
        Check(::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL) == ssize_t(wire.size()));
    }
    ::shutdown(fd, SHUT_WR);

    std::string got;
    try {
        std::string reply;
        ch.ReadString(2, 0, reply, true);
        Check(!closeFirst && adapter.size() >= 2 && reply == adapter.substr(0, 2));
        got = reply;
        const bool accepted = reply == "OK";
        Check(accepted == (adapter.compare(0, 2, "OK") == 0));
        for (;;) {
            uint8_t b;
            if (!ch.ReadExact(&b, 1, false)) break;
            got += char(b);
        }
        Check(false);  // the adapter closed: a read must raise, never time out
    } catch (const EChannelReadTimeout&) {
        std::abort();
    } catch (const Exception&) {
        // closed by the adapter: everything before the close arrived
        if (!closeFirst) Check(got == adapter.substr(0, got.size()));
        if (!closeFirst && adapter.size() >= 2) Check(got.size() == adapter.size());
    }
    ::close(fd);
    return 0;
}
