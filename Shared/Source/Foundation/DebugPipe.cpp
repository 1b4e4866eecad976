/*
 * Sends debug texts from any thread to a viewer over a non-blocking Unix socket. A mutex
 * serialises Write, SetEnabled and the socket state. An atomic flag lets DebugOut and DebugFmt
 * skip formatting without locking when output is off. The socket opens at the first Write after
 * enabling, and closes on a failed send or on disabling.
 */
#include "Foundation/DebugPipe.h"

#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Foundation/DateTime.h"
#include "Foundation/Debug.h"
#include "Foundation/Utilities.h"

namespace vorlak {

TDebugPipe::~TDebugPipe() { SetEnabled(false); }

bool TDebugPipe::Enabled() const { return enabled_.load(std::memory_order_relaxed); }

void TDebugPipe::SetEnabled(bool value) {
    std::lock_guard<std::mutex> g(lock_);
    if (value == enabled_) return;
    if (value) {
        // Enabling opens nothing yet; the program name and process id are captured here for
        // PipeName and for every message.
        handle_ = -1;
        fileName_ = GetExeFileName();
        processId_ = uint32_t(getpid());
    } else {
        CloseLocked();
    }
    enabled_ = value;
}

void TDebugPipe::CloseLocked() {
    if (handle_ >= 0) {
        ::close(handle_);
        handle_ = -1;
    }
    droppedTexts_ = droppedBytes_ = 0;  // a new viewer starts a new stream
}

bool TDebugPipe::OpenLocked() {
    std::string name = PipeName();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path plus its terminating zero must fit sun_path; otherwise no socket is tried.
    if (name.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, name.c_str(), name.size() + 1);
    // Non-blocking: a viewer that does not accept or does not read never holds up a writer.
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return false;
    }
    handle_ = fd;
    return true;
}

TDebugPipe::TSend TDebugPipe::SendLocked(const std::string& text) {
    // The thread id comes from the gettid system call, the kernel's id for the calling thread.
    std::string msg = BuildMessage(Now(), int32_t(processId_), int32_t(::syscall(SYS_gettid)), text);
    for (;;) {
        ssize_t sent = ::send(handle_, msg.data(), msg.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        // Only a send of the whole message counts as sent; any other outcome not listed below is
        // Failed, which makes Write close the socket.
        if (sent == ssize_t(msg.size())) return TSend::Sent;
        if (sent < 0 && errno == EINTR) continue;
        // No room now (the viewer is not reading), or never room for a text this long.
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS || errno == EMSGSIZE))
            return TSend::NoRoom;
        return TSend::Failed;
    }
}

std::string TDebugPipe::GetExeFileName() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return std::string();
    std::string path(buf, size_t(n));
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string TDebugPipe::PipeName() const {
    const char* dir = std::getenv("VORLAK_RUN_DIR");
    std::string base = (dir && *dir) ? dir : "/run/vorlak";
    return base + "/DebugPipe" + fileName_;
}

std::string TDebugPipe::BuildMessage(double time, int32_t processId, int32_t threadId, const std::string& text) {
    // The header is 24 bytes, with the fields copied in native byte order. Example: the text "abc"
    // gives a 27-byte message whose length field holds 3.
    std::string msg(24 + text.size(), '\0');
    int32_t len = int32_t(text.size());
    std::memcpy(&msg[0], &time, 8);
    std::memcpy(&msg[8], &processId, 4);
    std::memcpy(&msg[12], &threadId, 4);
    std::memcpy(&msg[16], &len, 4);
    // bytes 20..23 stay zero
    if (!text.empty()) std::memcpy(&msg[24], text.data(), text.size());
    return msg;
}

std::string TDebugPipe::DroppedNote(uint64_t texts, uint64_t bytes) {
    return "DebugPipe: " + std::to_string(texts) + " debug texts (" + std::to_string(bytes) +
           " bytes) were dropped while the viewer was not reading";
}

void TDebugPipe::Write(const std::string& text) {
    std::lock_guard<std::mutex> g(lock_);
    if (!enabled_) return;
    // This keeps 24 plus the text size within int32 range; longer texts are dropped without being
    // counted.
    if (text.size() > 0x7FFFFFFFu - 24) return;
    if (handle_ < 0 && !OpenLocked()) return;
    TSend r = TSend::Sent;
    // The note goes out before the new text. If the note gets no room, the new text is not tried
    // and is counted as dropped too, so the counters grow until a note gets through.
    if (droppedTexts_ > 0) {
        r = SendLocked(DroppedNote(droppedTexts_, droppedBytes_));
        if (r == TSend::Sent) droppedTexts_ = droppedBytes_ = 0;
    }
    if (r == TSend::Sent) r = SendLocked(text);
    if (r == TSend::NoRoom) {
        ++droppedTexts_;
        droppedBytes_ += text.size();
    } else if (r == TSend::Failed) {
        // After a close, the next Write tries to open the socket again, which picks up a restarted
        // viewer.
        CloseLocked();
    }
}

TDebugPipe& GlobalDebugPipe() {
    // The pipe is never deleted, so its destructor never runs and writes still work during static
    // destruction.
    static TDebugPipe* pipe = new TDebugPipe();  // lives until exit; texts may come from late threads
    return *pipe;
}

void DebugOut(const std::string& text) {
    TDebugPipe& p = GlobalDebugPipe();
    if (p.Enabled()) p.Write(text);
}

void DebugFmt(const char* fmt, ...) {
    TDebugPipe& p = GlobalDebugPipe();
    if (!p.Enabled()) return;
    va_list ap;
    va_start(ap, fmt);
    va_list copy;
    va_copy(copy, ap);
    // The first vsnprintf only measures, and measuring consumes ap, which is why a copy is taken.
    // Room is made for the terminating zero and then trimmed off. An empty or failed format still
    // writes an empty text.
    int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string text;
    if (n > 0) {
        text.resize(size_t(n) + 1);
        std::vsnprintf(text.data(), text.size(), fmt, copy);
        text.resize(size_t(n));
    }
    va_end(copy);
    p.Write(text);
}

void DebugEnable() { GlobalDebugPipe().SetEnabled(true); }

bool DebugEnabled() { return GlobalDebugPipe().Enabled(); }

}  // namespace vorlak
