// Transports of the simulated DS2480B adapter: a pseudo-terminal (the serial
// line) and a TCP server (a network adapter) with the password/"OK" exchange
// and optional AES-CFB-128 of the whole stream. Each runs on a thread of its
// own, feeds the bytes it receives to a byte model (the chip simulation, or
// any function) and sends back what the model answers, optionally paced at
// 9600 baud. Every received byte is logged.
//
// The AES-CFB here uses OpenSSL's CFB-128 mode directly: an implementation of
// its own, independent of the channel's register logic.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vorlak::peer {

// Bytes in (arrived at nowMs, any epoch) -> reply bytes.
using TPeerModel = std::function<std::string(std::string_view in, uint32_t nowMs)>;

// A model that sends every byte back.
TPeerModel EchoModel();

struct PeerOptions {
    bool pace = false;              // each byte takes 1.042 ms on the line, both directions
    int64_t dropAfter = -1;         // close the link after this many received bytes
    std::function<bool()> dropped;  // the model reports that the link dropped
    bool flood = false;             // send filler bytes without end (after any login)
    bool silent = false;            // take and log bytes, answer nothing
    int64_t stallAfter = -1;        // after this many received bytes answer nothing more (the
                                    // link stays up; counted per TCP connection, on a pty from the start)
};

// Bytes of a hexadecimal key text (pairs at 0, 3, 6, ...). Empty when the text is empty.
std::string PeerKeyBytes(const std::string& keyText);

class PeerBase {
public:
    virtual ~PeerBase();
    // Every byte received after any IV and password, in clear.
    std::string Received() const;
    void ClearReceived();
    // Queues bytes to send to the channel (encrypted when the link is).
    void Send(const std::string& bytes);
    void SetOptions(const PeerOptions& options);
    void Stop();
    // Bytes handed to the line so far (on the wire after any encryption).
    int64_t BytesWritten() const { return bytesWritten_.load(); }

protected:
    PeerBase(TPeerModel model, PeerOptions options);
    void StartThread();
    virtual void Run() = 0;
    // Line clock in ms since the peer started.
    double NowMs() const;
    // Takes received bytes (clear): logs them, feeds the model, schedules the reply.
    void Take(const uint8_t* data, size_t n);
    // Bytes due for sending now (and how many microseconds until the next one is due, -1: none).
    std::string DueOutput(int& waitUs);
    bool ShouldDrop();
    void ResetLine();

    mutable std::mutex lock_;
    std::condition_variable lineClosed_;  // with lock_: the thread closed the line
    TPeerModel model_;
    PeerOptions options_;
    std::string received_;
    int64_t receivedCount_ = 0;
    std::string pendingValues_;
    std::vector<double> pendingReady_;
    double lineFree_ = 0, replyFree_ = 0;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stop_{false};
    std::atomic<int64_t> bytesWritten_{0};
    std::thread thread_;
    double epoch_;
};

class PtyPeer : public PeerBase {
public:
    explicit PtyPeer(TPeerModel model, PeerOptions options = {});
    ~PtyPeer() override;
    // The device the channel opens.
    const std::string& SlavePath() const { return slavePath_; }
    // Closes the master side: the line is gone when this returns.
    void HangUp();

protected:
    void Run() override;

private:
    bool hungUp_ = false;  // under lock_
    int master_ = -1;
    int slave_ = -1;
    std::string slavePath_;
};

// How a TCP adapter treats a connection.
enum class TcpMode {
    Normal,              // password exchange, then the byte stream
    AcceptNoAnswer,      // accepts and reads, never sends a byte
    CloseAfterPassword,  // closes the connection once the password has arrived
    Pending,             // never accepts, with a full backlog: connects stay pending
};

struct TcpPeerOptions {
    std::string password;        // what the channel must send first; "" = nothing
    std::string passwordReply;   // reply to a right password (default "OK"); a wrong one gets "NO"
    std::string keyText;         // AES key as hex pairs; empty: no encryption
    bool exchange = true;        // run the password exchange at all
    TcpMode mode = TcpMode::Normal;
    uint16_t port = 0;           // port on 127.0.0.1; 0 = any free port
    std::function<void()> onConnect;  // runs at each accepted connection (e.g. a chip power-cycle)
};

class TcpPeer : public PeerBase {
public:
    TcpPeer(TPeerModel model, TcpPeerOptions tcp, PeerOptions options = {});
    ~TcpPeer() override;
    uint16_t Port() const { return port_; }
    // Raw bytes of the current (last) connection as they came off the wire.
    std::string Wire() const;
    // The IV of the last encrypted connection, in its own order.
    std::string IV() const;
    int Connections() const { return connections_.load(); }
    // The last password the channel sent (for tests of the exchange only).
    bool PasswordAccepted() const { return passwordAccepted_.load(); }
    // Closes the current connection, and returns once it is closed; with no
    // connection served, nothing is dropped.
    void Drop();

protected:
    void Run() override;

private:
    void Serve(int fd);
    // Pending mode: fills the listener's backlog with connects of its own.
    void FillBacklog();
    TcpPeerOptions tcp_;
    std::vector<int> fillers_;
    int listen_ = -1;
    uint16_t port_ = 0;
    std::string wire_;
    std::string iv_;
    std::atomic<int> connections_{0};
    std::atomic<bool> passwordAccepted_{false};
    std::atomic<bool> dropRequested_{false};
    bool serving_ = false;  // under lock_, as closed_ (connections closed so far)
    int64_t closed_ = 0;
};

}  // namespace vorlak::peer
