/*
 * A line-based command server over TCP. Start binds a nonblocking IPv4 socket and runs a listener
 * thread that accepts connections and gives each one its own thread running Serve. Serve greets
 * the client, reads lines and passes each to HandleCommand, which matches the first word
 * case-insensitively against the registered handlers and writes numbered replies formatted by
 * TTcpReply. Live connections sit in slots_ under slotsMutex_: a finished connection marks its
 * slot done, and the listener's Reap joins and removes it. Stop sets stopping_, ends listening
 * through the wake pipe, aborts every connection and joins all threads.
 */
#include "Foundation/CmdTCPServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <strings.h>

#include "Foundation/Debug.h"

namespace vorlak {

// ---- TTcpReply -------------------------------------------------------------

TTcpReply::TTcpReply(int code, std::string_view text) : Code(code) {
    // An empty text leaves Text empty, so FormattedReply sends the bare code line.
    if (!text.empty()) SetText(text);
}

void TTcpReply::SetText(std::string_view text) {
    Text.clear();
    AppendText(text);
}

// Every CR, LF or CRLF ends a line, and each line becomes its own entry: "a\r\nb" gives "a","b",
// while "a\n" gives "a","" because the end of the text always closes one more line.
void TTcpReply::AppendText(std::string_view text) {
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '\r' || text[i] == '\n') {
            Text.emplace_back(text.substr(start, i - start));
            // A CR followed by LF is one break, so the LF is skipped here.
            if (i < text.size() && text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            start = i + 1;
        }
    }
}

// Every line but the last is marked with '-': Code 200 with Text {"a","b"} gives "200-a\r\n200
// b\r\n", and an empty Text gives "200\r\n".
std::string TTcpReply::FormattedReply() const {
    std::string code = Format("%d", Code);
    if (Text.empty()) return code + "\r\n";
    std::string out;
    for (size_t i = 0; i < Text.size(); ++i) {
        out += code;
        out += (i + 1 < Text.size()) ? '-' : ' ';
        out += Text[i];
        out += "\r\n";
    }
    return out;
}

// ---- TTcpContext / TTcpCommand --------------------------------------------

TTcpContext::TTcpContext(TVorLakCmdTCPServer& server, std::unique_ptr<TIOHandler> handler)
    : server_(server), connection_(std::move(handler)) {}

// Clearing PerformReply keeps HandleCommand from writing cmd.Reply a second time. It also tells
// HandleCommand that an exception after this point must end the connection. A code of 0 sends
// nothing.
void TTcpCommand::SendReply() {
    PerformReply = false;
    if (Reply.Code != 0) Context.IOHandler().Write(Reply.FormattedReply());
}

// ---- TVorLakCmdTCPServer ---------------------------------------------------

TVorLakCmdTCPServer::TVorLakCmdTCPServer() = default;

// Stopping here joins the listener and all connection threads before the members they use are
// destroyed.
TVorLakCmdTCPServer::~TVorLakCmdTCPServer() { Stop(); }

// Handlers are appended in order. HandleCommand takes the first match, so the earliest
// registration of a word wins.
TTcpCommandHandler& TVorLakCmdTCPServer::AddCommand(const std::string& command,
                                                    std::function<void(TTcpCommand&)> onCommand,
                                                    TTcpReply normalReply) {
    TTcpCommandHandler h;
    h.Command = command;
    h.NormalReply = std::move(normalReply);
    h.OnCommand = std::move(onCommand);
    CommandHandlers.push_back(std::move(h));
    return CommandHandlers.back();
}

void TVorLakCmdTCPServer::Start() {
    if (active_) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(DefaultPort);
    // BindAddress must be an IPv4 literal. Anything else is refused before a socket is made.
    if (::inet_pton(AF_INET, BindAddress.c_str(), &addr.sin_addr) != 1) throw ESocketError(wsaEINVAL);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (fd < 0) throw ESocketError(WinsockErrorFromErrno(errno));
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        int err = errno;
        ::close(fd);
        throw ESocketError(WinsockErrorFromErrno(err));
    }
    // Reads back the port really bound, which differs from DefaultPort when that is 0 and the
    // kernel picks one.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    boundPort_ = ntohs(addr.sin_port);
    // The wake pipe lets StopListening interrupt the listener's poll at once instead of waiting
    // out its timeout.
    if (::pipe2(wakePipe_, O_CLOEXEC) != 0) {
        int err = errno;
        ::close(fd);
        throw ESocketError(WinsockErrorFromErrno(err));
    }
    listenFd_ = fd;
    stopping_ = false;
    active_ = true;
    listening_ = true;
    try {
        listener_ = std::thread([this] { ListenerLoop(); });
    } catch (...) {
        // No listener thread (the host is out of threads or memory): nothing
        // would accept, so the server is left stopped and a later Start tries again.
        Stop();
        throw;
    }
}

// The exchange makes only the first call do the work. The listener is joined before listenFd_ and
// the pipe are closed, so it never polls a closed descriptor.
void TVorLakCmdTCPServer::StopListening() {
    if (!listening_.exchange(false)) return;
    char b = 1;
    [[maybe_unused]] ssize_t w = ::write(wakePipe_[1], &b, 1);
    if (listener_.joinable()) listener_.join();
    ::close(listenFd_);
    listenFd_ = -1;
    ::close(wakePipe_[0]);
    ::close(wakePipe_[1]);
    wakePipe_[0] = wakePipe_[1] = -1;
}

// The order matters. stopping_ ends the Serve loops, and stopping the listener first means no slot
// is added after the abort pass. Reap(true) then joins every connection thread.
void TVorLakCmdTCPServer::Stop() {
    if (!active_) return;
    stopping_ = true;
    StopListening();
    {
        std::lock_guard<std::mutex> g(slotsMutex_);
        for (auto& slot : slots_) slot->context->Connection().Abort();
    }
    Reap(true);
    active_ = false;
}

// Slots that are done but not yet reaped are not counted.
size_t TVorLakCmdTCPServer::ConnectionCount() {
    std::lock_guard<std::mutex> g(slotsMutex_);
    size_t n = 0;
    for (auto& slot : slots_)
        if (!slot->done) ++n;
    return n;
}

// The contexts are shared, so the ones returned stay alive even if their slots are reaped
// meanwhile.
std::vector<std::shared_ptr<TTcpContext>> TVorLakCmdTCPServer::Contexts() {
    std::lock_guard<std::mutex> g(slotsMutex_);
    std::vector<std::shared_ptr<TTcpContext>> out;
    out.reserve(slots_.size());
    for (auto& slot : slots_)
        if (!slot->done) out.push_back(slot->context);
    return out;
}

// fn runs while slotsMutex_ is held. It must not call ConnectionCount, Contexts or ForEachContext,
// since that mutex is not recursive, and the listener cannot add a connection until it returns.
void TVorLakCmdTCPServer::ForEachContext(const std::function<void(TTcpContext&)>& fn) {
    std::lock_guard<std::mutex> g(slotsMutex_);
    for (auto& slot : slots_)
        if (!slot->done) fn(*slot->context);
}

// Slots are moved out under the lock and joined after it is released. A finishing connection
// thread may itself take slotsMutex_ (from a callback, say) without deadlocking. With all set,
// running slots are taken too, which Stop has already aborted.
void TVorLakCmdTCPServer::Reap(bool all) {
    std::list<std::unique_ptr<Slot>> finished;
    {
        std::lock_guard<std::mutex> g(slotsMutex_);
        for (auto it = slots_.begin(); it != slots_.end();) {
            if (all || (*it)->done) {
                finished.push_back(std::move(*it));
                it = slots_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& slot : finished)
        if (slot->thread.joinable()) slot->thread.join();
}

void TVorLakCmdTCPServer::ListenerLoop() {
    SetThreadName("TCP listener");
    // After a failed accept (the process or the system is out of descriptors
    // or memory) the connection stays queued and the listening socket stays
    // readable: trying again at once would spin. The listener waits, longer
    // each time up to a second, and the queued client is served as soon as
    // an accept succeeds again. A stop ends the wait.
    int retryMs = 0;
    // Only the first failure of a run is logged. The count is reported once an accept succeeds
    // again.
    int failedAccepts = 0;
    while (!stopping_ && listening_) {
        pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
        // The one-second timeout lets finished slots be reaped even when no client connects.
        int n = ::poll(p, 2, 1000);
        Reap(false);
        if (stopping_ || !listening_) break;
        // A timeout or a wake-pipe byte alone just loops back to recheck the flags.
        if (n <= 0 || !(p[0].revents & POLLIN)) continue;
        int fd = -1;
        try {
            std::string peerAddress;
            uint16_t peerPort = 0;
            int ipVersion = 0;
            fd = TVorLakStack::Accept(listenFd_, peerAddress, peerPort, ipVersion);
        } catch (const std::exception& e) {
            if (failedAccepts++ == 0) DebugFmt("Exception (%s) accepting a connection", e.what());
            // The wait grows 10, 20, 40, … 640, then stays at 1000.
            retryMs = retryMs == 0 ? 10 : std::min(2 * retryMs, 1000);
            // Only the wake pipe is polled, so a stop cuts the wait short.
            pollfd wake = {wakePipe_[0], POLLIN, 0};
            ::poll(&wake, 1, retryMs);
            continue;
        }
        if (failedAccepts > 0) {
            DebugFmt("Accepting connections again after %d failed attempts", failedAccepts);
            failedAccepts = 0;
            retryMs = 0;
        }
        // Accept may yield no descriptor without throwing. Then there is nothing to serve.
        if (fd < 0) continue;
        SetConnectionOptions(fd);
        auto handler = std::make_unique<TIOHandler>(fd);
        // The limit counts only live connections. A refused connection's handler closes it when it
        // goes out of scope.
        if (MaxConnections > 0 && ConnectionCount() >= size_t(MaxConnections)) {
            try {
                DoMaxConnectionsExceeded(*handler);
            } catch (const std::exception& e) {
                DebugFmt("Exception (%s) refusing a connection", e.what());
            }
            continue;
        }
        auto slot = std::make_unique<Slot>();
        try {
            slot->context = ContextFactory ? ContextFactory(*this, std::move(handler))
                                           : std::make_unique<TTcpContext>(*this, std::move(handler));
        } catch (const std::exception& e) {
            // No state for this connection (out of memory or descriptors): it
            // is refused (its socket closes with the handler), the server goes on.
            DebugFmt("Exception (%s) creating a connection", e.what());
            continue;
        }
        Slot* raw = slot.get();
        // The lock is held across the thread start. Stop's abort pass cannot miss this slot, and
        // on failure pop_back removes exactly this slot because the list cannot change meanwhile.
        // The list owns the slot until Reap, so raw stays valid for Serve.
        std::lock_guard<std::mutex> g(slotsMutex_);
        slots_.push_back(std::move(slot));
        try {
            raw->thread = std::thread([this, raw] { Serve(raw); });
        } catch (const std::exception& e) {
            // No thread for this connection (the system is out of threads or
            // memory): it is refused, the server goes on.
            DebugFmt("Exception (%s) starting a connection thread", e.what());
            // The connection is closed before pop_back destroys the slot and its context.
            raw->context->Connection().Disconnect(false);
            slots_.pop_back();
        }
    }
}

void TVorLakCmdTCPServer::DoMaxConnectionsExceeded(TIOHandler& handler) {
    if (OnMaxConnections) OnMaxConnections(handler);
    // Bounds the refusal write, since it runs on the listener thread and would delay every other
    // accept.
    handler.WriteTimeout = 1000;
    if (MaxConnectionReply.Code) handler.Write(MaxConnectionReply.FormattedReply());
    handler.Close(true);
}

void TVorLakCmdTCPServer::DoConnect(TTcpContext& context) {
    if (DefaultReadTimeout > 0) context.IOHandler().ReadTimeout = DefaultReadTimeout;
    if (OnConnect) OnConnect(context);
    // The greeting goes out only if OnConnect left the connection open.
    if (context.Connection().Connected() && Greeting.Code) context.IOHandler().Write(Greeting.FormattedReply());
}

std::string TVorLakCmdTCPServer::ReadCommandLine(TTcpContext& context) {
    std::string line = context.IOHandler().ReadLn();
    // An empty line is not dispatched. It only gives OnExecute a turn.
    if (line.empty() && OnExecute) OnExecute(context);
    return line;
}

void TVorLakCmdTCPServer::ReportException(TTcpContext& context, const std::exception& e) {
    // Exceptions from OnException are swallowed, because one escaping a connection thread would
    // end the process.
    if (!OnException) return;
    try {
        OnException(context, e);
    } catch (...) {
    }
}

void TVorLakCmdTCPServer::Serve(Slot* slot) {
    SetThreadName("TCP connection");
    TTcpContext& context = *slot->context;
    try {
        DoConnect(context);
        while (!stopping_ && context.Connection().Connected()) {
            std::string line = ReadCommandLine(context);
            if (!line.empty() && context.Connection().Connected()) HandleCommand(context, line);
        }
    } catch (const EConnClosedGracefully&) {
        // the client ended the connection
    } catch (const std::exception& e) {
        // During a stop, network errors from the aborted sockets are expected and not reported.
        if (!(stopping_ && IsNetworkError(e))) ReportException(context, e);
    }
    if (OnDisconnect) {
        try {
            OnDisconnect(context);
        } catch (const std::exception& e) {
            ReportException(context, e);
        }
    }
    context.Connection().Disconnect(false);
    // done is set last, so Reap joins only a thread that has finished its work.
    slot->done = true;
}

void TVorLakCmdTCPServer::HandleCommand(TTcpContext& context, const std::string& line) {
    // The first blank splits the line: "USER bob smith" gives word "USER" and rest "bob smith",
    // and a line without a blank gives the whole line and an empty rest.
    size_t blank = line.find(' ');
    std::string word = line.substr(0, blank);
    std::string rest = blank == std::string::npos ? std::string() : line.substr(blank + 1);

    const TTcpCommandHandler* handler = nullptr;
    for (const auto& h : CommandHandlers)
        if (h.Command.size() == word.size() && ::strncasecmp(h.Command.c_str(), word.c_str(), word.size()) == 0) {
            handler = &h;
            break;
        }
    TIOHandler& io = context.IOHandler();
    if (!handler) {
        // The built-in Help answers only when no handler is named Help and HelpReply has a code.
        if (HelpReply.Code && ::strcasecmp(word.c_str(), "Help") == 0) {
            SendHelp(context);
            return;
        }
        TTcpReply reply = ReplyUnknownCommand;
        // The unknown-command reply echoes the whole line as its last text line.
        reply.Text.push_back(line);
        io.Write(reply.FormattedReply());
        return;
    }

    // cmd gets its own copy of NormalReply and of the handler's Disconnect, so a command may
    // change its reply or ask to disconnect for this call only.
    TTcpCommand cmd{context, *handler, line, rest, {}, handler->NormalReply, true, handler->Disconnect};
    if (handler->ParseParams && !rest.empty()) {
        size_t start = 0;
        // Params are split on single blanks: "a  b" gives "a", "", "b".
        for (size_t i = 0; i <= rest.size(); ++i)
            if (i == rest.size() || rest[i] == ' ') {
                cmd.Params.push_back(rest.substr(start, i - start));
                start = i + 1;
            }
    }
    try {
        if (handler->OnCommand) handler->OnCommand(cmd);
    } catch (const ETcpError&) {
        throw;  // the connection itself failed
    } catch (const std::exception& e) {
        if (!cmd.PerformReply) {
            // The handler had answered already: the client cannot tell an error
            // from data now, so the connection ends.
            ReportException(context, e);
            context.Connection().Disconnect(false);
            return;
        }
        TTcpReply reply;
        // A handler's own ExceptionReply code replaces the text with the error message. The
        // server-wide reply keeps its text and adds the message lines after it.
        if (handler->ExceptionReply.Code) {
            reply.Code = handler->ExceptionReply.Code;
            reply.SetText(e.what());
        } else {
            reply = ExceptionReply;
            reply.AppendText(e.what());
        }
        io.Write(reply.FormattedReply());
        if (cmd.Disconnect) context.Connection().Disconnect(true);
        return;
    }
    // A handler that already called SendReply has cleared PerformReply, so nothing is written
    // twice.
    if (cmd.PerformReply && cmd.Reply.Code) io.Write(cmd.Reply.FormattedReply());
    if (cmd.Disconnect) context.Connection().Disconnect(true);
}

void TVorLakCmdTCPServer::SendHelp(TTcpContext& context) {
    // The help text is HelpReply's own lines followed by one line for each command in registration
    // order, with its description when it has one.
    TTcpReply reply = HelpReply;
    for (const auto& h : CommandHandlers)
        reply.Text.push_back(h.Description.empty() ? h.Command : h.Command + " - " + h.Description);
    context.IOHandler().Write(reply.FormattedReply());
}

}  // namespace vorlak
