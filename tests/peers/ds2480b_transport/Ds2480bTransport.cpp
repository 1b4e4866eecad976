/*
 * Simulates the two transports of a DS2480B-style adapter for tests: a pseudo-terminal peer and a
 * loopback TCP peer, both built on PeerBase. Each peer runs one thread (Run) that moves bytes
 * between its descriptor and a queue guarded by lock_. Received bytes go through Take, which logs
 * them and asks the model for a reply. DueOutput releases queued bytes whose ready time has
 * passed, so pacing is just timestamps on the queue. Other threads reach the running thread only
 * by writing a byte to the wake pipe, and wait on lineClosed_ when they need a line to be gone.
 */
#include "Ds2480bTransport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace vorlak::peer {

namespace {
// Duration of one byte at 9600 baud with 10 bit times per byte: 10 * 1000 / 9600 ≈ 1.0417 ms.
constexpr double kByteMs = 10.0 * 1000.0 / 9600.0;

// Monotonic milliseconds as a double, so sub-millisecond pacing times survive; only differences
// from epoch_ are used.
double SteadyMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// poll() with a wait in microseconds (pacing needs finer steps than milliseconds).
int PollUs(pollfd* fds, nfds_t n, int waitUs) {
    // Splits the wait into seconds and nanoseconds: 2500 us gives {0, 2500000}. A negative wait
    // passes no time-out, so ppoll blocks until an event.
    timespec ts = {waitUs / 1000000, long(waitUs % 1000000) * 1000};
    return ::ppoll(fds, n, waitUs < 0 ? nullptr : &ts, nullptr);
}

// Adds O_NONBLOCK to the existing flags instead of replacing them.
void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Accepts digits in either case; -1 for any other character lets the caller reject the text.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// AES in CFB-128 mode through OpenSSL's own mode (the reference the channel is checked against).
class Cfb {
public:
    // The key length picks the cipher: 16 bytes gives AES-128, 24 gives AES-192, anything else
    // AES-256. The TcpPeer constructor has already limited the length to 16, 24 or 32.
    Cfb(const std::string& key, const std::string& iv, bool encrypt) : ctx_(EVP_CIPHER_CTX_new()) {
        const EVP_CIPHER* c = key.size() == 16   ? EVP_aes_128_cfb128()
                              : key.size() == 24 ? EVP_aes_192_cfb128()
                                                 : EVP_aes_256_cfb128();
        EVP_CipherInit_ex(ctx_, c, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                          reinterpret_cast<const unsigned char*>(iv.data()), encrypt ? 1 : 0);
    }
    ~Cfb() { EVP_CIPHER_CTX_free(ctx_); }
    // Runs the data through the cipher without a final step. CFB needs no padding, so each call
    // returns as many bytes as it got, and the context keeps its keystream position. Because of
    // this, the stream can be processed in chunks of any size, and two calls give the same result
    // as one.
    std::string Apply(const std::string& in) {
        std::string out(in.size() + 16, '\0');
        int len = 0;
        EVP_CipherUpdate(ctx_, reinterpret_cast<unsigned char*>(out.data()), &len,
                         reinterpret_cast<const unsigned char*>(in.data()), int(in.size()));
        out.resize(size_t(len));
        return out;
    }

private:
    EVP_CIPHER_CTX* ctx_;
};

// Writes as much of Raw as the descriptor takes; false when the descriptor is broken.
bool Flush(int fd, std::string& raw, bool socket, std::atomic<int64_t>& written) {
    // Loops because a send may take only part of the buffer. Sent bytes leave raw and are counted
    // in written; what remains stays in raw for the next turn.
    while (!raw.empty()) {
        ssize_t n = socket ? ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL | MSG_DONTWAIT)
                           : ::write(fd, raw.data(), raw.size());
        if (n > 0) {
            raw.erase(0, size_t(n));
            written.fetch_add(n);
            continue;
        }
        // A full buffer or an interrupted call is not a failure: return true with the rest kept.
        // Any other error, or a zero-byte write, reports the descriptor broken.
        if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
        return false;
    }
    return true;
}
}  // namespace

TPeerModel EchoModel() {
    // Ignores the time and returns its input unchanged.
    return [](std::string_view in, uint32_t) { return std::string(in); };
}

std::string PeerKeyBytes(const std::string& keyText) {
    std::string bytes;
    // Reads two hex digits every three characters, so the character between pairs is never
    // checked: "01:ab:FF" gives 0x01, 0xAB, 0xFF. A trailing lone character is ignored. An empty
    // text gives an empty string, which Serve treats as no encryption.
    for (size_t pos = 0; pos + 1 < keyText.size(); pos += 3) {
        int hi = HexDigit(keyText[pos]), lo = HexDigit(keyText[pos + 1]);
        if (hi < 0 || lo < 0) throw std::invalid_argument("bad key text");
        bytes += char(hi * 16 + lo);
    }
    return bytes;
}

// ---- PeerBase ----------------------------------------------------------------

PeerBase::PeerBase(TPeerModel model, PeerOptions options)
    : model_(std::move(model)), options_(std::move(options)), epoch_(SteadyMs()) {
    // Both ends are non-blocking, so writers never block on a full pipe and the thread can drain
    // it until read fails.
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe failed");
}

PeerBase::~PeerBase() {
    // Also called by the derived destructors before their descriptors close. Here a second call
    // finds the thread no longer joinable and only writes the pipe.
    Stop();
    ::close(wake_[0]);
    ::close(wake_[1]);
}

// Called at the end of the derived constructors, once the descriptors that Run uses exist.
void PeerBase::StartThread() { thread_ = std::thread([this] { Run(); }); }

void PeerBase::Stop() {
    // The flag is set before the wake byte, so a thread woken from poll sees it at once instead of
    // after its time-out.
    stop_.store(true);
    char c = 1;
    (void)!::write(wake_[1], &c, 1);
    if (thread_.joinable()) thread_.join();
}

// The clock for pacing and the nowMs handed to the model, counted from construction.
double PeerBase::NowMs() const { return SteadyMs() - epoch_; }

std::string PeerBase::Received() const {
    std::lock_guard<std::mutex> g(lock_);
    return received_;
}

void PeerBase::ClearReceived() {
    std::lock_guard<std::mutex> g(lock_);
    received_.clear();
}

void PeerBase::SetOptions(const PeerOptions& options) {
    std::lock_guard<std::mutex> g(lock_);
    options_ = options;
}

// Bytes are stamped with the current time, so they are due at once and never paced. The wake byte
// then makes the thread send them without waiting out its poll.
void PeerBase::Send(const std::string& bytes) {
    {
        std::lock_guard<std::mutex> g(lock_);
        double now = NowMs();
        for (char c : bytes) {
            pendingValues_ += c;
            pendingReady_.push_back(now);
        }
    }
    char c = 1;
    (void)!::write(wake_[1], &c, 1);
}

// Used at the start of each TCP connection. It clears the queue, the pacing clocks and the count,
// so stallAfter and dropAfter count per connection; received_ is kept.
void PeerBase::ResetLine() {
    std::lock_guard<std::mutex> g(lock_);
    pendingValues_.clear();
    pendingReady_.clear();
    lineFree_ = replyFree_ = 0;
    receivedCount_ = 0;
}

void PeerBase::Take(const uint8_t* data, size_t n) {
    std::lock_guard<std::mutex> g(lock_);
    double now = NowMs();
    // Each byte is handled on its own, so the model sees one byte per call and its reply follows
    // that byte's own arrival time.
    for (size_t i = 0; i < n; ++i) {
        received_ += char(data[i]);
        ++receivedCount_;
        double at = now;
        if (options_.pace) {
            // With pacing, the arrival time moves to when the line would have finished delivering
            // the byte. Three bytes taken together at now=0 get at = 1.04, 2.08 and 3.13 ms.
            lineFree_ = std::max(lineFree_, now) + kByteMs;
            at = lineFree_;
        }
        if (options_.silent || !model_) continue;
        // The byte is still logged and counted but not answered. With stallAfter=2, bytes 1 and 2
        // get replies and byte 3 onward does not.
        if (options_.stallAfter >= 0 && receivedCount_ > options_.stallAfter) continue;
        // at is truncated to whole milliseconds for the model, so 2.08 ms is passed as 2.
        std::string reply = model_(std::string_view(reinterpret_cast<const char*>(data + i), 1), uint32_t(uint64_t(at)));
        for (char c : reply) {
            double ready = now;
            if (options_.pace) {
                // Each reply byte starts after the later of the previous reply byte and its own
                // trigger. A one-byte reply to a byte at 1.04 is ready at 2.08. Without pacing,
                // every reply byte is ready at now.
                replyFree_ = std::max(replyFree_, at) + kByteMs;
                ready = replyFree_;
            }
            pendingValues_ += c;
            pendingReady_.push_back(ready);
        }
    }
}

std::string PeerBase::DueOutput(int& waitUs) {
    std::lock_guard<std::mutex> g(lock_);
    double now = NowMs();
    size_t k = 0;
    while (k < pendingReady_.size() && pendingReady_[k] <= now) ++k;
    std::string out = pendingValues_.substr(0, k);
    pendingValues_.erase(0, k);
    pendingReady_.erase(pendingReady_.begin(), pendingReady_.begin() + long(k));
    // Filler is added only when nothing real is queued: 1024 bytes counting 0..255 each call.
    // Because the thread calls again every turn, the stream never ends.
    if (pendingReady_.empty() && options_.flood) {
        // filler that never ends: a counting pattern
        for (int i = 0; i < 1024; ++i) out += char(i & 0xFF);
    }
    // Rounded up so the thread never wakes just before the head byte is due: 0.3 ms ahead gives
    // 300 us. -1 means nothing is queued, and the caller keeps its default wait.
    waitUs = pendingReady_.empty() ? -1 : std::max(0, int(std::ceil((pendingReady_.front() - now) * 1000.0)));
    return out;
}

bool PeerBase::ShouldDrop() {
    std::lock_guard<std::mutex> g(lock_);
    // dropAfter=0 drops at the first check, which is how HangUp cuts the line. Otherwise the
    // model's dropped callback decides.
    if (options_.dropAfter >= 0 && receivedCount_ >= options_.dropAfter) return true;
    return options_.dropped && options_.dropped();
}

// ---- PtyPeer -------------------------------------------------------------------

PtyPeer::PtyPeer(TPeerModel model, PeerOptions options) : PeerBase(std::move(model), std::move(options)) {
    // grantpt and unlockpt must succeed before the slave side can be opened.
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
        throw std::runtime_error("cannot create a pseudo-terminal");
    char name[256];
    if (::ptsname_r(master_, name, sizeof name) != 0) throw std::runtime_error("ptsname failed");
    slavePath_ = name;
    // The peer holds the slave open itself, so the master keeps working while
    // the channel closes and reopens its side.
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) throw std::runtime_error("cannot open the slave side");
    // Raw mode, so the terminal layer passes bytes unchanged: no echo, no line editing, no CR/LF
    // translation.
    termios tio;
    ::tcgetattr(slave_, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(slave_, TCSANOW, &tio);
    // Only the master is read by the thread, and only after poll reports it readable.
    SetNonBlocking(master_);
    StartThread();
}

PtyPeer::~PtyPeer() {
    Stop();
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
}

void PtyPeer::HangUp() {
    // Sets dropAfter to 0 so ShouldDrop fires on the thread's next turn, then wakes the thread.
    // The wait releases lock_, which ShouldDrop and Run need in order to set hungUp_.
    std::unique_lock<std::mutex> g(lock_);
    options_.dropAfter = 0;
    char c = 1;
    (void)!::write(wake_[1], &c, 1);
    // bounded only against a thread that no longer runs
    lineClosed_.wait_for(g, std::chrono::seconds(30), [this] { return hungUp_ || stop_.load(); });
}

void PtyPeer::Run() {
    std::string raw;
    while (!stop_.load()) {
        // A drop closes both sides and sets them to -1. From then on the thread only waits on the
        // wake pipe until Stop, because nothing here reopens the pseudo-terminal.
        if (master_ >= 0 && ShouldDrop()) {
            // the line is cut: both sides of the pseudo-terminal go away
            ::close(master_);
            master_ = -1;
            ::close(slave_);
            slave_ = -1;
            // hungUp_ is set under lock_ so HangUp's predicate sees it when notified.
            std::lock_guard<std::mutex> g(lock_);
            hungUp_ = true;
            lineClosed_.notify_all();
        }
        // The default 100 ms bounds how late a drop reported by the model's callback is noticed.
        int waitUs = 100000;
        if (master_ >= 0) {
            int due;
            raw += DueOutput(due);
            // If the write fails, the unsent bytes are discarded instead of retried.
            if (!Flush(master_, raw, false, bytesWritten_)) raw.clear();
            if (due >= 0) waitUs = std::min(waitUs, due);
            // The master is not polled for POLLOUT, so unsent bytes are retried within 1 ms.
            if (!raw.empty()) waitUs = std::min(waitUs, 1000);
        }
        pollfd p[2] = {{wake_[0], POLLIN, 0}, {master_, POLLIN, 0}};
        // With the master closed, n=1 leaves the -1 descriptor out of the poll.
        int n = PollUs(p, master_ >= 0 ? 2 : 1, waitUs);
        if (n <= 0) continue;
        if (p[0].revents & POLLIN) {
            char buf[64];
            // Drains every wake byte, so several requests collapse into one wake-up.
            while (::read(wake_[0], buf, sizeof buf) > 0) {
            }
        }
        if (master_ >= 0 && (p[1].revents & POLLIN)) {
            uint8_t buf[4096];
            // One read of up to 4096 bytes per turn; any more is read on the next turn.
            ssize_t r = ::read(master_, buf, sizeof buf);
            if (r > 0) Take(buf, size_t(r));
        }
    }
}

// ---- TcpPeer -------------------------------------------------------------------

TcpPeer::TcpPeer(TPeerModel model, TcpPeerOptions tcp, PeerOptions options)
    : PeerBase(std::move(model), std::move(options)), tcp_(std::move(tcp)) {
    // A bad key fails construction here, not at each connection.
    if (!tcp_.keyText.empty()) {
        std::string k = PeerKeyBytes(tcp_.keyText);
        if (k.size() != 16 && k.size() != 24 && k.size() != 32) throw std::invalid_argument("bad key length");
    }
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    // Loopback only. Port 0 lets the kernel choose, and getsockname below reads back the real
    // port.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(tcp_.port);
    // Pending mode asks for a backlog of 0, so FillBacklog needs only a few connects to fill the
    // queue.
    const int backlog = tcp_.mode == TcpMode::Pending ? 0 : 16;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, backlog) != 0)
        throw std::runtime_error("cannot listen");
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Non-blocking, so accept4 in Run fails at once when a wake-pipe wake-up had no connection
    // behind it.
    SetNonBlocking(listen_);
    // Pending mode starts no thread, so Stop in the destructor finds nothing to join.
    if (tcp_.mode == TcpMode::Pending) {
        FillBacklog();
        return;  // no thread: nothing is ever accepted
    }
    StartThread();
}

TcpPeer::~TcpPeer() {
    Stop();
    // The connects of Pending mode stay open until here, which keeps the queue full.
    for (int fd : fillers_) ::close(fd);
    if (listen_ >= 0) ::close(listen_);
}

void TcpPeer::FillBacklog() {
    // Connects of our own until one stays pending: the accept queue is then
    // full and the kernel drops further handshakes, so a client's connect
    // waits for its own time-out. Bounded: a listener that never fills is
    // reported.
    for (int i = 0; i < 64; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) break;
        fillers_.push_back(fd);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port_);
        // A connect that completes at once went into the queue, so the loop adds another.
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) continue;
        if (errno != EINPROGRESS) break;
        pollfd p = {fd, POLLOUT, 0};
        // Each connect gets 200 ms to complete. The first one that does not is the sign the queue
        // is full. After 64 completed connects, or a socket or connect error, the loop ends and
        // the constructor throws.
        if (::poll(&p, 1, 200) == 0) return;  // this one hangs: the backlog is full
    }
    throw std::runtime_error("cannot fill the listen backlog");
}

std::string TcpPeer::Wire() const {
    std::lock_guard<std::mutex> g(lock_);
    return wire_;
}

std::string TcpPeer::IV() const {
    std::lock_guard<std::mutex> g(lock_);
    return iv_;
}

void TcpPeer::Drop() {
    // Sets the request and wakes the thread. Serve checks the flag each turn and returns, and Run
    // then closes the socket and raises closed_. With no connection served, only the flag stays
    // set, and Run clears it at the next accept.
    std::unique_lock<std::mutex> g(lock_);
    dropRequested_.store(true);
    char c = 1;
    (void)!::write(wake_[1], &c, 1);
    if (!serving_) return;
    const int64_t closed = closed_;
    // bounded only against a thread that no longer runs
    lineClosed_.wait_for(g, std::chrono::seconds(30), [&] { return closed_ != closed || stop_.load(); });
}

void TcpPeer::Run() {
    while (!stop_.load()) {
        pollfd p[2] = {{wake_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
        // The 100 ms bound makes the loop recheck stop_ even without a wake-up.
        if (::poll(p, 2, 100) <= 0) continue;
        if (p[0].revents & POLLIN) {
            char buf[64];
            while (::read(wake_[0], buf, sizeof buf) > 0) {
            }
        }
        // A wake-up may have no connection behind it; the non-blocking accept then fails and the
        // loop goes round.
        int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) continue;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // a drop asked for from here on is for this connection, also when it
        // comes before Serve has started: cleared before the count goes up
        {
            std::lock_guard<std::mutex> g(lock_);
            dropRequested_.store(false);
            serving_ = true;
        }
        connections_.fetch_add(1);
        if (tcp_.onConnect) tcp_.onConnect();
        // Connections are served one at a time on this thread. Serve returns when another
        // connection waits on the listener, so the newer one takes over.
        Serve(fd);
        ::close(fd);
        std::lock_guard<std::mutex> g(lock_);
        serving_ = false;
        // closed_ rises only after the socket is closed, which is what Drop waits for.
        ++closed_;
        lineClosed_.notify_all();
    }
}

void TcpPeer::Serve(int fd) {
    // Resets the line, the password state, wire_ and iv_, so every counter and log describes this
    // connection only.
    ResetLine();
    passwordAccepted_.store(false);
    {
        std::lock_guard<std::mutex> g(lock_);
        wire_.clear();
        iv_.clear();
    }
    const std::string key = PeerKeyBytes(tcp_.keyText);
    const bool encrypted = !key.empty();
    std::unique_ptr<Cfb> enc, dec;
    std::string ivWire, pw, raw;
    int stage = encrypted ? 0 : 1;  // 0 IV, 1 password, 2 stream, 3 reads and ignores
    if (tcp_.mode == TcpMode::AcceptNoAnswer) stage = 3;
    // Decides what follows the IV, or the connect on a plain link. Close mode with no password
    // ends the connection. No exchange goes straight to the stream. An empty password is accepted
    // at once, with its reply queued in raw. Otherwise the stage stays 1 and waits for the
    // password.
    auto startPassword = [&] {
        stage = 1;
        if (tcp_.mode == TcpMode::CloseAfterPassword && tcp_.password.empty()) {
            stage = 4;  // nothing to wait for: close at once
        } else if (!tcp_.exchange) {
            stage = 2;
        } else if (tcp_.password.empty()) {
            passwordAccepted_.store(true);
            raw += encrypted ? enc->Apply(tcp_.passwordReply.empty() ? "OK" : tcp_.passwordReply)
                             : (tcp_.passwordReply.empty() ? "OK" : tcp_.passwordReply);
            stage = 2;
        }
    };
    // Encrypted links call startPassword only after the IV, because a queued reply needs the
    // cipher.
    if (!encrypted && stage != 3) startPassword();
    while (!stop_.load()) {
        if (stage == 4) return;
        if (dropRequested_.load() || ShouldDrop()) return;
        // A newer connection replaces this one.
        pollfd lp = {listen_, POLLIN, 0};
        // The check uses a zero wait, so it costs nothing when no one waits.
        if (::poll(&lp, 1, 0) > 0) return;
        int waitUs = 50000;
        // Queued and flood bytes are released only in stage 2, so nothing but the password reply
        // leaves before the login ends.
        if (stage == 2) {
            int due;
            std::string out = DueOutput(due);
            raw += encrypted ? enc->Apply(out) : out;
            if (due >= 0) waitUs = std::min(waitUs, due);
        }
        if (!Flush(fd, raw, true, bytesWritten_)) return;
        // The socket is not polled for POLLOUT, so unsent bytes shorten the wait to 1 ms.
        if (!raw.empty()) waitUs = std::min(waitUs, 1000);
        pollfd p[2] = {{wake_[0], POLLIN, 0}, {fd, POLLIN, 0}};
        if (PollUs(p, 2, waitUs) <= 0) continue;
        if (p[0].revents & POLLIN) {
            char buf[64];
            while (::read(wake_[0], buf, sizeof buf) > 0) {
            }
        }
        // POLLHUP and POLLERR also lead to recv, which then reports the end (0) or an error.
        if (!(p[1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[4096];
        ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r == 0) return;
        if (r < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return;
        }
        std::string in(buf, size_t(r));
        {
            std::lock_guard<std::mutex> g(lock_);
            // wire_ keeps the bytes as received: still encrypted, with the IV and password
            // included.
            wire_ += in;
        }
        if (stage == 3) continue;
        if (stage == 0) {
            // The IV may arrive over several reads. Only the bytes still missing from 16 are
            // taken, and the rest of this read goes on as stream data.
            size_t k = std::min<size_t>(16 - ivWire.size(), in.size());
            ivWire += in.substr(0, k);
            in.erase(0, k);
            if (ivWire.size() == 16) {
                // The last byte received moves to the front: wire bytes b0..b15 give the IV b15,
                // b0..b14.
                std::string iv = ivWire.substr(15, 1) + ivWire.substr(0, 15);  // undo the rotation
                {
                    std::lock_guard<std::mutex> g(lock_);
                    iv_ = iv;
                }
                // Separate contexts per direction, since each keeps its own CFB position.
                enc = std::make_unique<Cfb>(key, iv, true);
                dec = std::make_unique<Cfb>(key, iv, false);
                startPassword();
            }
        }
        if (in.empty()) continue;
        // Decrypted only after the IV bytes were removed, so the cipher starts at the first byte
        // after the IV.
        if (encrypted) in = dec->Apply(in);
        if (stage == 1) {
            // Takes only the bytes still missing from the password length; what follows in the
            // same read goes to Take. The check runs once the length is reached, so a wrong
            // password of the right length gets "NO" and the stream still starts.
            size_t k = std::min(tcp_.password.size() - pw.size(), in.size());
            pw += in.substr(0, k);
            in.erase(0, k);
            if (pw.size() == tcp_.password.size()) {
                bool ok = pw == tcp_.password;
                passwordAccepted_.store(ok);
                // Close mode ends the connection as soon as the password has arrived, with no
                // reply.
                if (tcp_.mode == TcpMode::CloseAfterPassword) return;
                std::string reply = ok ? (tcp_.passwordReply.empty() ? "OK" : tcp_.passwordReply) : "NO";
                raw += encrypted ? enc->Apply(reply) : reply;
                stage = 2;
            }
        }
        if (stage == 2 && !in.empty()) Take(reinterpret_cast<const uint8_t*>(in.data()), in.size());
    }
}

}  // namespace vorlak::peer
