// Service messages to the system log (syslog), one ident per program. Texts
// are 8-bit code-page text and are converted to UTF-8 on the way out. While
// the service runs in a console (SVC DEBUG) the messages are also echoed to
// standard error.
#pragma once

#include <string>

namespace vorlak {

// Sets the ident the messages carry (the program's service name).
void SvcLogOpen(const std::string& ident);
// Echo to standard error on or off.
void SvcLogSetEcho(bool echo);

void OnSvcLogInfo(const std::string& text);
void OnSvcLogWarning(const std::string& text);
void OnSvcLogError(const std::string& text);

}  // namespace vorlak
