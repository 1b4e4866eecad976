// VorMonSvc as a process against the simulated core and a fresh installation
// database: its settings written as the settings menu would, started with a
// run directory of its own, stopped with SIGTERM.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "CorePeer.h"
#include "Foundation/BaseProtocol.h"
#include "Platform/Protection.h"
#include "Platform/SettingsStore.h"
#include "testdb/TestDatabaseSuite.h"

extern char** environ;

namespace vorlak {

using corepeer::TCorePeer;

// A port nobody listens on right now.
inline int32_t FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

class VorMonProcess : public testdb::DatabaseSuite {
protected:
    void SetUp() override {
        DatabaseSuite::SetUp();
        program_ = VORMONSVC_PATH;
        char tmpl[] = "/tmp/vorlak-vormonXXXXXX";
        dir_ = mkdtemp(tmpl);
        std::filesystem::create_directories(dir_ + "/config");
        std::filesystem::create_directories(dir_ + "/run");

        corepeer::LoginPolicy login;
        login.ini = "[General]\r\nName = test core\r\n";
        login.expectedPassword = "core-secret";
        peer_.SetLogin(login);
        peer_.SetObjects(corepeer::CoreServiceObjectList(8));
        peer_.Start();

        // The service's settings, passwords stored protected as the settings menu would.
        std::string config = dir_ + "/config";
        TSettingsData data;
        data.AddSection("").Set(TSettingsValue::MakeInt32("Version", 1));
        TSettingsSection& general = data.AddSection("General");
        general.Set(TSettingsValue::MakeString("Core service address", "127.0.0.1"));
        general.Set(TSettingsValue::MakeInt32("Core service port", peer_.Port()));
        general.Set(TSettingsValue::MakeBytes("Core service password", ProtectData("core-secret", config)));
        TSettingsSection& database = data.AddSection("Database");
        std::string conn = Db().ConnectionString();  // host:path
        size_t colon = conn.find(':');
        database.Set(TSettingsValue::MakeString("Server address", conn.substr(0, colon)));
        database.Set(TSettingsValue::MakeInt32("Port number", 3050));
        database.Set(TSettingsValue::MakeString("Database name", conn.substr(colon + 1)));
        database.Set(TSettingsValue::MakeString("Username", Db().User()));
        database.Set(TSettingsValue::MakeBytes("Password", ProtectData(Db().Password(), config)));
        TSettingsSection& other = data.AddSection("Other");
        other.Set(TSettingsValue::MakeInt32("Clients port", 0));  // refused: the program must not start
        TSettingsStore(std::string("Software\\Vorlak\\PanicAlarm"), config).Write(data);
        data_ = data;
    }
    void TearDown() override {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        peer_.Stop();
        std::filesystem::remove_all(dir_);
    }
    void SetClientsPort(int32_t port) {
        clientsPort_ = port;
        data_.AddSection("Other").Set(TSettingsValue::MakeInt32("Clients port", port));
        TSettingsStore(std::string("Software\\Vorlak\\PanicAlarm"), dir_ + "/config").Write(data_);
    }
    void Start(std::vector<const char*> args = {"SVC"}, std::vector<std::string> extraEnv = {}) {
        std::string cfg = "VORLAK_CONFIG_DIR=" + dir_ + "/config", run = "VORLAK_RUN_DIR=" + dir_ + "/run";
        std::vector<char*> env;
        for (char** e = environ; *e; ++e) env.push_back(*e);
        env.push_back(cfg.data());
        env.push_back(run.data());
        for (auto& e : extraEnv) env.push_back(e.data());
        env.push_back(nullptr);
        std::vector<const char*> argv{program_.c_str()};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back(nullptr);
        ASSERT_EQ(posix_spawn(&pid_, program_.c_str(), nullptr, nullptr, const_cast<char**>(argv.data()), env.data()), 0);
    }
    // Exit status after SIGTERM, or -1 when it did not end within the limit.
    int StopWithin(std::chrono::milliseconds limit) {
        kill(pid_, SIGTERM);
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

    std::string dir_;
    std::string program_;  // the program started (a copy beside its own desktop program file, or the built one)
    TSettingsData data_;
    TCorePeer peer_;
    pid_t pid_ = -1;
    int32_t clientsPort_ = 0;
};

}  // namespace vorlak
