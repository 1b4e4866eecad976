// The network and mount namespaces this test program runs in, set up by its
// main before any thread exists: the loopback interface can be taken down and
// up again, and host names are looked up at a name server that never answers.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace vorlak::gone {

// errno of a failed move into a network namespace of our own (0: moved).
extern int gNamespaceError;
// errno of a failed set-up of the silent name server's resolver file (0: set).
extern int gResolverError;

// A name that only the silent name server is asked for (not in /etc/hosts).
constexpr const char* kSilentName = "core.silent.test";
// Another such name for each test: a look-up that an earlier test in the same
// process gave up on may still run, and a later look-up of the same name
// waits for it instead of asking the server again.
inline std::string SilentName(const std::string& label) { return label + ".silent.test"; }
// How long the resolver waits for that server, with one attempt: a lookup of
// kSilentName that nothing else ends takes this long.
constexpr int kResolverWaitSeconds = 6;

// Points the resolver at 127.0.0.1, in a mount namespace of our own; 0 or errno.
int UseSilentNameServer();
bool SetLoopback(bool up);
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit);

}  // namespace vorlak::gone
