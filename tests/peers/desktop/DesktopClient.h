// A simulated desktop client: the login handshake in both modes, every
// command, the long poll with its replies, and the faults a broken or hostile
// client can produce, each on demand. Every byte it sends and receives is
// kept, so a test can compare the whole exchange.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "DesktopWire.h"
#include "PeerSocket.h"

namespace vorlak::desktoppeer {

struct ClientOptions {
    int timeoutMs = 5000;          // bound on every wait for the service
    bool lfOnly = false;           // end sent lines with LF alone
    bool byteAtATime = false;      // send every byte in a write of its own
    size_t maxLine = 1 << 20;      // longest reply line accepted
    uint32_t maxStream = 256u << 20;  // largest stream accepted
    int receiveBuffer = 0;         // SO_RCVBUF before connecting; 0 = system default
    // A slow reader: at most readChunk bytes per read, with readPauseMs
    // before each (0: read whatever is there at once).
    size_t readChunk = 0;
    int readPauseMs = 0;
};

struct LoginResult {
    bool ok = false;
    Greeting greeting;             // version the service offers
    Reply reply;                   // "200 Welcome", or the failure reply (500-Error / 500 <text>)
    bool failedAtId = false;       // the failure came in answer to the id line
    // The failure text: the failure reply's lines after "Error", joined by CR LF.
    std::string ErrorText() const;
};

// A reply and the stream that followed it (counted streams only).
struct Answer {
    Reply reply;
    std::optional<std::string> stream;
    int64_t receivedNs = 0;        // monotonic time the reply's last line arrived
};

class DesktopClient {
public:
    explicit DesktopClient(ClientOptions options = {});
    ~DesktopClient() = default;

    void Connect(const std::string& host, uint16_t port);
    // The whole handshake: greeting, id line, name line, welcome or failure.
    LoginResult Login(std::string_view id, std::string_view name);
    // Steps of the handshake, for tests that stop half-way.
    Greeting ReadGreeting();
    void SendLine(std::string_view line);

    // ---- commands ----
    // One "Poll". A 207 brings its stream; a 200 "Ok" leaves the long wait
    // pending (WaitingForEvent()).
    Answer Poll();
    // While a long wait is pending: the "208 New event" when it comes within
    // timeoutMs, else nothing (the wait stays pending).
    std::optional<Answer> WaitForEvent(int timeoutMs);
    // Polls until something other than 200/208 arrives or timeoutMs passes;
    // nothing on time-out (a wait may then still be pending).
    std::optional<Answer> PollUntilEvent(int timeoutMs);
    Answer Quit();
    Answer GetBackground();        // 200 + stream, or an error reply without one
    Answer Upgrade();
    Answer GetClients();
    Answer GetSettings();
    Answer Alarm(std::string_view text);
    Answer DisarmPartition(std::string_view params);
    Answer Help();
    // Any line (unknown words, odd spacing); streamAfter200: a counted stream
    // follows a 200 reply.
    Answer Command(std::string_view line, bool streamAfter200 = false);

    bool WaitingForEvent() const { return waitPending_; }

    // ---- reading ----
    Reply ReadReply();
    std::string ReadStream();

    // ---- faults ----
    void SendRaw(std::string_view bytes);
    // n bytes of one line without its end (then, with terminate, CR LF).
    void SendLongLine(size_t n, bool terminate, char fill = 'A');
    // Keeps sending line bytes without an end until the service closes or
    // maxBytes went out or timeoutMs passed; returns the bytes sent.
    struct FloodResult {
        size_t sent = 0;
        bool closedByService = false;
    };
    FloodResult SendEndlessLine(size_t maxBytes, int timeoutMs);
    // Pseudo-random bytes with NUL and CR/LF among them, from a seed.
    static std::string Garbage(uint32_t seed, size_t n);
    // Sends "Poll" (or any command) count times and reads nothing.
    void SendWithoutReading(std::string_view line, size_t count);
    // Reads n bytes of whatever comes, then resets the connection.
    void ReadThenReset(size_t n);
    void Reset() { socket_.Reset(); }
    void ShutdownWrite() { socket_.ShutdownWrite(); }
    void Close() { socket_.Close(); }
    // Waits for the service to close the connection; keeps what came before.
    bool WaitClosed(int timeoutMs, std::string* received = nullptr);

    // ---- the exchange so far ----
    const std::string& Sent() const { return sent_; }
    const std::string& Received() const { return received_; }
    PeerSocket& Socket() { return socket_; }
    const ClientOptions& Options() const { return options_; }

private:
    void Fill();
    Answer Exchange(std::string_view word, std::string_view params, bool streamAfter200);
    Answer ExchangeLine(std::string_view line, bool streamAfter200);

    ClientOptions options_;
    PeerSocket socket_;
    LineSplitter lines_;
    ReplyAssembler assembler_;
    bool waitPending_ = false;
    std::string sent_;
    std::string received_;
};

}  // namespace vorlak::desktoppeer
