// The Firebird client library as a whole: it starts worker threads of its own
// at the first attachment and, left alone, ends them only while the process
// is already tearing itself down, so a check that runs at exit (the leak
// check of the sanitizer builds, a crash report) can find one of them half
// gone. Shutting the library down first joins those threads while every
// other part of the process is still intact.
//
// Threads: any thread; the shutdown runs once per process.
#pragma once

namespace vorlak {

// Closes whatever the library still holds open and joins its worker threads.
// From then on the library refuses every new attachment ("connection
// shutdown"), so it is for the end of the process only.
void ShutdownFBClient();

// Arranges, once, that ShutdownFBClient runs when the process exits (at
// exit(), ahead of the library's own clean-up and of the checks that run at
// the very end). Called after the first call into the library, so it runs
// before anything the library registered for the exit itself.
void ShutdownFBClientAtExit();

}  // namespace vorlak
