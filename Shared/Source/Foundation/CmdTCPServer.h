// Line-command TCP server: one thread per connection, command handlers
// chosen by the command word (letter case ignored), replies of three-digit
// codes ("ddd-text" for every line but the last, then "ddd text"), a greeting,
// the built-in "Help", the reply to an unknown command, exception replies,
// close after reply, a default read time-out per connection and counted
// streams (through the connection's I/O handler).
//
// Lock order: callers that also hold their own locks take those before the
// connection-list lock (ForEachContext, Contexts); the function given to
// ForEachContext takes only locks below it (a connection's own lock) and
// never waits on the network. Contexts are shared: the server keeps one
// reference per live connection and drops it when it reaps the connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Foundation/TcpConnection.h"

namespace vorlak {

class TVorLakCmdTCPServer;
struct TTcpCommandHandler;

// A reply: a three-digit code and its text lines (Code 0: no reply).
struct TTcpReply {
    int Code = 0;
    std::vector<std::string> Text;

    TTcpReply() = default;
    explicit TTcpReply(int code, std::string_view text = {});
    // Replaces the text; line breaks (CR LF, LF or CR) start new lines.
    void SetText(std::string_view text);
    // Adds text after the present lines, split the same way.
    void AppendText(std::string_view text);
    // "ddd-line" CR LF for every line but the last, then "ddd line" CR LF;
    // the code alone when there is no text.
    std::string FormattedReply() const;
};

// The state of one connection; a server may make its own subclass (ContextFactory).
class TTcpContext {
public:
    TTcpContext(TVorLakCmdTCPServer& server, std::unique_ptr<TIOHandler> handler);
    virtual ~TTcpContext() = default;
    TTcpContext(const TTcpContext&) = delete;
    TTcpContext& operator=(const TTcpContext&) = delete;

    TTcpConnection& Connection() { return connection_; }
    TIOHandler& IOHandler() { return *connection_.IOHandler(); }
    TVorLakCmdTCPServer& Server() { return server_; }

private:
    TVorLakCmdTCPServer& server_;
    TTcpConnection connection_;
};

// One received command as its handler sees it.
struct TTcpCommand {
    TTcpContext& Context;
    const TTcpCommandHandler& Handler;
    std::string RawLine;         // the whole line as received (without CR LF)
    std::string UnparsedParams;  // everything after the command word and one blank
    std::vector<std::string> Params;  // UnparsedParams split at blanks (when the handler parses)
    TTcpReply Reply;             // preset from the handler's NormalReply
    bool PerformReply = true;    // cleared once the reply has been sent (SendReply)
    bool Disconnect = false;     // close the connection after the reply

    // Sends Reply now (for a handler that writes data after it).
    void SendReply();
};

struct TTcpCommandHandler {
    std::string Command;
    std::string Description;     // listed by "Help"
    TTcpReply NormalReply;
    // Code set: an error is answered with this code and the error's message
    // alone; otherwise with the server's ExceptionReply and the message.
    TTcpReply ExceptionReply;
    bool ParseParams = true;
    bool Disconnect = false;     // close after reply
    std::function<void(TTcpCommand&)> OnCommand;
};

// A subclass that overrides the virtual operations calls Stop() in its own
// destructor, so no connection thread runs into a half-destroyed object.
class TVorLakCmdTCPServer {
public:
    TVorLakCmdTCPServer();
    virtual ~TVorLakCmdTCPServer();
    TVorLakCmdTCPServer(const TVorLakCmdTCPServer&) = delete;
    TVorLakCmdTCPServer& operator=(const TVorLakCmdTCPServer&) = delete;

    // ---- settings (set before Start) ----
    std::string BindAddress = "0.0.0.0";
    uint16_t DefaultPort = 0;          // 0: any free port (see BoundPort)
    int32_t DefaultReadTimeout = 0;    // > 0: read time-out of every new connection
    int32_t MaxConnections = 0;        // 0: no limit
    TTcpReply Greeting;
    TTcpReply ExceptionReply{500, "Unknown Internal Error"};
    TTcpReply ReplyUnknownCommand{400, "Unknown Command"};
    TTcpReply HelpReply{100, "Help follows"};
    TTcpReply MaxConnectionReply{300, "Too many connections. Try again later."};
    std::vector<TTcpCommandHandler> CommandHandlers;

    std::function<std::unique_ptr<TTcpContext>(TVorLakCmdTCPServer&, std::unique_ptr<TIOHandler>)> ContextFactory;
    std::function<void(TTcpContext&)> OnConnect;
    std::function<void(TTcpContext&)> OnDisconnect;
    // Called when a command read ends without a line (time-out or empty line).
    std::function<void(TTcpContext&)> OnExecute;
    std::function<void(TTcpContext&, const std::exception&)> OnException;
    std::function<void(TIOHandler&)> OnMaxConnections;

    TTcpCommandHandler& AddCommand(const std::string& command, std::function<void(TTcpCommand&)> onCommand,
                                   TTcpReply normalReply = TTcpReply(200));

    // ---- life ----
    void Start();  // binds, listens and starts the listener thread
    void Stop();   // closes the listener and every connection, waits for their threads
    // Closes the listener only: no new connections; the open ones are served on.
    void StopListening();
    bool Active() const { return active_; }
    uint16_t BoundPort() const { return boundPort_; }
    size_t ConnectionCount();
    // Calls fn for every live connection under the connection-list lock.
    void ForEachContext(const std::function<void(TTcpContext&)>& fn);
    // The live connections, each shared with the caller: a context taken here
    // stays valid after the lock is left (the server drops its own reference
    // when it reaps the finished connection).
    std::vector<std::shared_ptr<TTcpContext>> Contexts();

protected:
    // New connection: its read time-out, OnConnect, then the greeting.
    virtual void DoConnect(TTcpContext& context);
    // One command line; an empty result (time-out or empty line) calls OnExecute first.
    virtual std::string ReadCommandLine(TTcpContext& context);
    // Refuses a connection beyond MaxConnections.
    virtual void DoMaxConnectionsExceeded(TIOHandler& handler);

private:
    struct Slot {
        std::shared_ptr<TTcpContext> context;
        std::thread thread;
        std::atomic<bool> done{false};
    };

    void ListenerLoop();
    void Serve(Slot* slot);
    void HandleCommand(TTcpContext& context, const std::string& line);
    void SendHelp(TTcpContext& context);
    void Reap(bool all);
    void ReportException(TTcpContext& context, const std::exception& e);

    int listenFd_ = -1;
    int wakePipe_[2] = {-1, -1};
    uint16_t boundPort_ = 0;
    std::atomic<bool> active_{false};
    std::atomic<bool> stopping_{false};
    std::thread listener_;
    std::atomic<bool> listening_{false};
    std::mutex slotsMutex_;  // the connection-list lock
    std::list<std::unique_ptr<Slot>> slots_;
};

}  // namespace vorlak
