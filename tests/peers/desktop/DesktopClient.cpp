/*
 * Implements the simulated desktop client's side of the wire. Bytes read by Fill are appended to
 * received_ and fed to one LineSplitter. ReadReply takes lines from it into the ReplyAssembler,
 * and ReadStream takes a 4-byte count and then raw bytes from that same buffer, so replies and
 * streams must be read in the order the service sends them. Sent bytes pass through SendRaw into
 * sent_, except long and endless lines, which leave a short placeholder. waitPending_ ties Poll,
 * ExchangeLine, WaitForEvent and PollUntilEvent together: a 200 "Ok" to Poll sets it, and a 208
 * clears it.
 */
#include "DesktopClient.h"

#include <chrono>
#include <thread>

namespace vorlak::desktoppeer {

std::string LoginResult::ErrorText() const {
    std::string out;
    for (size_t i = 1; i < reply.lines.size(); ++i) {
        if (i > 1) out += "\r\n";
        out += reply.lines[i];
    }
    return out;
}

DesktopClient::DesktopClient(ClientOptions options) : options_(options), lines_(options.maxLine) {}

// Splitter, assembler and wait flag start fresh so leftovers from an earlier connection can't leak
// in; sent_ and received_ are not cleared and keep growing across connections.
void DesktopClient::Connect(const std::string& host, uint16_t port) {
    socket_.Connect(host, port, options_.timeoutMs, options_.receiveBuffer);
    lines_ = LineSplitter(options_.maxLine);
    assembler_ = ReplyAssembler();
    waitPending_ = false;
}

void DesktopClient::Fill() {
    // readPauseMs and readChunk model a slow reader; readChunk 0 reads up to 64 KiB at a time.
    if (options_.readPauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(options_.readPauseMs));
    std::string part = socket_.ReadSome(options_.readChunk ? options_.readChunk : 65536, options_.timeoutMs);
    if (part.empty()) throw PeerTimeout("no reply within " + std::to_string(options_.timeoutMs) + " ms");
    received_ += part;
    lines_.Feed(part);
}

Reply DesktopClient::ReadReply() {
    for (;;) {
        // Lines already buffered are used before reading again, so several replies arriving in one
        // read are returned one call at a time.
        while (auto line = lines_.Next()) {
            if (auto reply = assembler_.Add(*line)) return std::move(*reply);
        }
        Fill();
    }
}

std::string DesktopClient::ReadStream() {
    std::optional<std::string> head;
    while (!(head = lines_.TakeBytes(4))) Fill();
    uint32_t n = DecodeStreamCount(*head);
    if (n > options_.maxStream) throw ProtocolError("stream of " + std::to_string(n) + " bytes is over the limit");
    std::optional<std::string> body;
    while (!(body = lines_.TakeBytes(n))) Fill();
    return std::move(*body);
}

void DesktopClient::SendRaw(std::string_view bytes) {
    sent_.append(bytes);
    if (!options_.byteAtATime) {
        socket_.WriteAll(bytes, options_.timeoutMs);
        return;
    }
    // One WriteAll per byte, so the service must rebuild the line from many tiny writes.
    for (char c : bytes) socket_.WriteAll(std::string_view(&c, 1), options_.timeoutMs);
}

void DesktopClient::SendLine(std::string_view line) {
    std::string out(line);
    out += options_.lfOnly ? "\n" : "\r\n";
    SendRaw(out);
}

Greeting DesktopClient::ReadGreeting() { return ParseGreeting(ReadReply()); }

LoginResult DesktopClient::Login(std::string_view id, std::string_view name) {
    LoginResult result;
    result.greeting = ReadGreeting();
    SendLine(id);
    Reply r = ReadReply();
    // A refusal of the id line returns at once with failedAtId; a 200 that is not exactly "Send
    // name" throws.
    if (r.code != 200) {
        result.reply = std::move(r);
        result.failedAtId = true;
        return result;
    }
    if (r.lines != std::vector<std::string>{"Send name"})
        throw ProtocolError("expected \"200 Send name\", got \"" + r.Text() + "\"");
    SendLine(name);
    result.reply = ReadReply();
    if (result.reply.code == 200) {
        if (result.reply.lines != std::vector<std::string>{"Welcome"})
            throw ProtocolError("expected \"200 Welcome\", got \"" + result.reply.Text() + "\"");
        result.ok = true;
    }
    // Any answer to the name other than "200 Welcome" must be a 500 whose first line is "Error"
    // (returned with ok false); e.g. "400 x" throws instead of returning.
    if (!result.ok && (result.reply.code != 500 || result.reply.lines.empty() || result.reply.lines[0] != "Error"))
        throw ProtocolError("login failure not in the form 500-Error / 500 <text>: " +
                            std::to_string(result.reply.code) + " \"" + result.reply.Text() + "\"");
    return result;
}

Answer DesktopClient::ExchangeLine(std::string_view line, bool streamAfter200) {
    SendLine(line);
    Answer a;
    a.reply = ReadReply();
    // A long wait that was pending ends with "208 New event" when the service
    // saw something queued before it saw this command.
    if (waitPending_) {
        // The 208 is dropped and the command's own reply is read next; any other code already is
        // that reply.
        waitPending_ = false;
        if (a.reply.code == 208) a.reply = ReadReply();
    }
    // Stamped before any stream is read, so the time marks the reply, not the end of the stream.
    a.receivedNs = NowNs();
    if (streamAfter200 && a.reply.code == 200) a.stream = ReadStream();
    return a;
}

Answer DesktopClient::Exchange(std::string_view word, std::string_view params, bool streamAfter200) {
    std::string line(word);
    if (!params.empty()) {
        line += ' ';
        line += params;
    }
    return ExchangeLine(line, streamAfter200);
}

Answer DesktopClient::Poll() {
    Answer a = Exchange("Poll", {}, false);
    // 207 always brings a stream; 200 must be exactly "Ok" and starts the long wait; other codes
    // return with no wait pending.
    if (a.reply.code == 207) {
        a.stream = ReadStream();
    } else if (a.reply.code == 200) {
        if (a.reply.lines != std::vector<std::string>{"Ok"})
            throw ProtocolError("Poll answered 200 without \"Ok\": \"" + a.reply.Text() + "\"");
        waitPending_ = true;
    }
    return a;
}

std::optional<Answer> DesktopClient::WaitForEvent(int timeoutMs) {
    if (!waitPending_) throw std::logic_error("no long wait pending");
    // One deadline for the whole call, so each read gets only the time still left; on time-out the
    // flag stays set and partial lines stay buffered. Any complete reply other than "208 New
    // event" is a protocol error.
    int64_t deadline = NowMs() + timeoutMs;
    for (;;) {
        while (auto line = lines_.Next()) {
            if (auto reply = assembler_.Add(*line)) {
                if (reply->code != 208 || reply->lines != std::vector<std::string>{"New event"})
                    throw ProtocolError("long wait ended by " + std::to_string(reply->code) + " \"" + reply->Text() +
                                        "\"");
                waitPending_ = false;
                Answer a;
                a.reply = std::move(*reply);
                a.receivedNs = NowNs();
                return a;
            }
        }
        int64_t left = deadline - NowMs();
        if (left <= 0) return std::nullopt;
        std::string part = socket_.ReadSome(65536, int(left));
        if (part.empty()) return std::nullopt;
        received_ += part;
        lines_.Feed(part);
    }
}

// A returned 208 clears the flag and the loop polls again, so the 208 itself is never handed back;
// only a non-200 Poll answer (e.g. 207 with its stream) is.
std::optional<Answer> DesktopClient::PollUntilEvent(int timeoutMs) {
    int64_t deadline = NowMs() + timeoutMs;
    for (;;) {
        if (!waitPending_) {
            Answer a = Poll();
            if (a.reply.code != 200) return a;
        }
        int64_t left = deadline - NowMs();
        if (left <= 0) return std::nullopt;
        if (!WaitForEvent(int(left))) return std::nullopt;
    }
}

Answer DesktopClient::Quit() { return Exchange("Quit", {}, false); }
// These three expect a counted stream after a 200; GetSettings and Help do not.
Answer DesktopClient::GetBackground() { return Exchange("GetBackground", {}, true); }
Answer DesktopClient::Upgrade() { return Exchange("Upgrade", {}, true); }
Answer DesktopClient::GetClients() { return Exchange("GetClients", {}, true); }
Answer DesktopClient::GetSettings() { return Exchange("GetSettings", {}, false); }
Answer DesktopClient::Help() { return Exchange("Help", {}, false); }

Answer DesktopClient::Alarm(std::string_view text) {
    // The text is the rest of the line after "Alarm ", also when empty.
    std::string line = "Alarm ";
    line += text;
    return ExchangeLine(line, false);
}

Answer DesktopClient::DisarmPartition(std::string_view params) { return Exchange("DisarmPartition", params, false); }

Answer DesktopClient::Command(std::string_view line, bool streamAfter200) { return ExchangeLine(line, streamAfter200); }

void DesktopClient::SendLongLine(size_t n, bool terminate, char fill) {
    // Written in 64 KiB blocks straight to the socket, bypassing SendRaw and byteAtATime; sent_
    // records a placeholder such as "<100000 x 'A'>".
    const size_t chunk = 64 * 1024;
    std::string block(std::min(n, chunk), fill);
    size_t left = n;
    while (left > 0) {
        size_t k = std::min(left, chunk);
        socket_.WriteAll(std::string_view(block.data(), k), options_.timeoutMs);
        left -= k;
    }
    sent_ += "<" + std::to_string(n) + " x '" + std::string(1, fill) + "'>";
    if (terminate) SendRaw(options_.lfOnly ? "\n" : "\r\n");
}

DesktopClient::FloodResult DesktopClient::SendEndlessLine(size_t maxBytes, int timeoutMs) {
    FloodResult r;
    int64_t deadline = NowMs() + timeoutMs;
    std::string block(16 * 1024, 'B');
    while (r.sent < maxBytes && NowMs() < deadline) {
        try {
            size_t k = std::min(block.size(), maxBytes - r.sent);
            // Each write gets the time left, at least 1 ms; r.sent counts only blocks whose
            // WriteAll returned.
            socket_.WriteAll(std::string_view(block.data(), k), int(std::max<int64_t>(1, deadline - NowMs())));
            r.sent += k;
        } catch (const PeerClosed&) {
            r.closedByService = true;
            break;
        } catch (const PeerTimeout&) {
            break;
        }
    }
    sent_ += "<endless line, " + std::to_string(r.sent) + " bytes>";
    return r;
}

std::string DesktopClient::Garbage(uint32_t seed, size_t n) {
    std::string out;
    out.reserve(n);
    // Xorshift with shifts 13, 17, 5; a zero state would stay zero, so seed 0 is taken as 1. The
    // same seed and n always give the same bytes.
    uint32_t x = seed ? seed : 1;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        char c = char(x & 0xFF);
        // Indexes 3, 10, 17, … are forced to NUL.
        if (i % 7 == 3) c = '\0';
        out += c;
    }
    return out;
}

void DesktopClient::SendWithoutReading(std::string_view line, size_t count) {
    std::string one(line);
    one += options_.lfOnly ? "\n" : "\r\n";
    // Goes through SendRaw, so lfOnly and byteAtATime apply to every copy.
    for (size_t i = 0; i < count; ++i) SendRaw(one);
}

void DesktopClient::ReadThenReset(size_t n) {
    // Bytes already in the splitter count toward n; each read asks only for the rest (n 100 with
    // 30 buffered reads at most 70), and new bytes go to received_ only, not the splitter.
    size_t got = lines_.Buffered();
    while (got < n) {
        std::string part = socket_.ReadSome(n - got, options_.timeoutMs);
        if (part.empty()) throw PeerTimeout("service sent fewer bytes than awaited before the reset");
        received_ += part;
        got += part.size();
    }
    socket_.Reset();
}

bool DesktopClient::WaitClosed(int timeoutMs, std::string* received) {
    // bytes read already but not yet taken as lines come first
    std::string got = *lines_.TakeBytes(lines_.Buffered());
    std::string more;
    bool closed = socket_.WaitClosed(timeoutMs, &more);
    // The buffered bytes are already in received_, so only the new ones are added.
    received_ += more;
    if (received) *received = got + more;
    return closed;
}

}  // namespace vorlak::desktoppeer
