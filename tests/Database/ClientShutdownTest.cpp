// The client library is shut down (its worker threads joined) when a program
// that used the database exits, before the checks that run at the very end.
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

extern char** environ;

namespace {

TEST(ClientShutdown, ProgramExitShutsTheClientLibraryDown) {
    char* argv[] = {const_cast<char*>(VORLAK_CLIENT_EXIT_PROBE), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, VORLAK_CLIENT_EXIT_PROBE, nullptr, nullptr, argv, environ), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: database unusable, 3: client library still running at exit";
}

}  // namespace
