/*
 * Sends code-page service messages to syslog as UTF-8, optionally echoed with a level label to
 * standard error. Send opens the log as "vorlak" on first use unless SvcLogOpen already set an
 * ident; both paths touch the ident under one mutex.
 */
#include "Platform/SvcLog.h"

#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "Foundation/CodePage.h"

namespace vorlak {

namespace {
std::mutex gLock;          // guards gIdent and openlog
std::string gIdent;        // openlog keeps the pointer: the string must live on
std::atomic<bool> gEcho{false};

void Send(int priority, const char* label, const std::string& text) {
    std::string utf8 = AnsiToUtf8(text);
    {
        std::lock_guard<std::mutex> guard(gLock);
        if (gIdent.empty()) {
            gIdent = "vorlak";
            openlog(gIdent.c_str(), LOG_PID, LOG_DAEMON);
        }
    }
    syslog(priority, "%s", utf8.c_str());
    if (gEcho.load()) {
        // For example, a warning echoes as "Warning: " plus the UTF-8 text and a newline.
        std::string line = std::string(label) + utf8 + "\n";
        (void)!write(STDERR_FILENO, line.data(), line.size());
    }
}
}  // namespace

void SvcLogOpen(const std::string& ident) {
    std::lock_guard<std::mutex> guard(gLock);
    // The old log is closed before gIdent changes, because openlog still points at its string.
    if (!gIdent.empty()) closelog();
    gIdent = ident.empty() ? "vorlak" : ident;
    openlog(gIdent.c_str(), LOG_PID, LOG_DAEMON);
}

void SvcLogSetEcho(bool echo) { gEcho = echo; }

void OnSvcLogInfo(const std::string& text) { Send(LOG_INFO, "Info: ", text); }
void OnSvcLogWarning(const std::string& text) { Send(LOG_WARNING, "Warning: ", text); }
void OnSvcLogError(const std::string& text) { Send(LOG_ERR, "Error: ", text); }

}  // namespace vorlak
