// The synchronization service as the installation runs it: the built
// VorSyncSvc process with its settings in a temporary settings directory, the
// simulated core on loopback, simulated synchronization clients on loopback
// (one per sync system) and a fresh database on the real Firebird server.
// Helpers read back what each side saw: the core's decoded events and
// returned commands, the clients' recorded conversations, the LOG rows.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CorePeer.h"
#include "SyncClientPeer.h"
#include "SyncObjects.h"
#include "testdb/TestDatabaseSuite.h"

extern char** environ;

namespace vorlak::synce2e {

using namespace std::chrono_literals;

inline const std::string kCoreIni = "[General]\r\nName=core\r\n";
inline const std::string kClientPassword = "pw";

// A sync system of the core's object list, served by a client on 'port'.
inline std::string SyncSystemAdd(int32_t id, uint16_t port, uint16_t interval = 1, bool enabled = true) {
    corepeer::SyncConfig c;
    c.host = "127.0.0.1";
    c.port = port;
    c.interval = interval;
    c.password = kClientPassword;
    return corepeer::ListAdd(corepeer::SyncSystemForm(id, "System " + std::to_string(id), c, enabled));
}

inline std::string OwnServiceAdd() { return corepeer::ListAdd(corepeer::ServiceForm(3, "VorSync")); }

// "GetSysObjects" reply data: the service object, then the given actions.
inline std::string CoreObjects(const std::vector<std::string>& systems) {
    std::vector<std::string> all{OwnServiceAdd()};
    all.insert(all.end(), systems.begin(), systems.end());
    return corepeer::ObjectList(all);
}

class SyncEndToEnd : public testdb::DatabaseSuite {
protected:
    void SetUp() override {
        DatabaseSuite::SetUp();
        Db().Execute("DELETE FROM LOG");
        Db().Execute("DELETE FROM VW_SYNC_SYSTEMS");
        char tmpl[] = "/tmp/vorlak-synce2eXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        std::filesystem::create_directories(dir_ + "/config");
        std::filesystem::create_directories(dir_ + "/run");
        corepeer::LoginPolicy login;
        login.ini = kCoreIni;
        login.expectedPassword = "core-secret";
        core_.SetLogin(login);
        core_.Start();
        WriteSettings();
    }

    void TearDown() override {
        if (pid_ > 0) {
            // Every run ends with a clean stop, so the sanitizer build's exit checks run as well.
            int rc = StopService(10s);
            EXPECT_EQ(rc, 0) << Output();
            if (rc == -1) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
        }
        for (auto& c : clients_) c->Stop();
        core_.Stop();
        if (!HasFailure()) std::filesystem::remove_all(dir_);
        else std::cerr << "service output kept in " << dir_ << "/out.log\n";
    }

    // A port of the test's own that refuses connections until the test ends.
    uint16_t ClosedPort() { return closed_.emplace_back().Port(); }

    // A client that accepts the system's password; started on a free port.
    syncpeer::TSyncClientPeer& AddClient() {
        clients_.push_back(std::make_unique<syncpeer::TSyncClientPeer>());
        syncpeer::OpeningScript accept;
        accept.expectedPassword = kClientPassword;
        clients_.back()->SetOpening(accept);
        return *clients_.back();
    }

    void WriteSettings() {
        std::string conn = Db().ConnectionString();
        size_t colon = conn.find(':');
        std::vector<std::string> args{WRITE_SETTINGS_PATH, "Software\\Vorlak\\Synchronizer",
                                      "-", "Version", "int32", "1",
                                      "General", "Core service address", "string", "127.0.0.1",
                                      "General", "Core service port", "int32", std::to_string(core_.Port()),
                                      "General", "Core service password", "secret", "E2E_CORE_SECRET",
                                      "Database", "Server address", "string", conn.substr(0, colon),
                                      "Database", "Port number", "int32", "3050",
                                      "Database", "Database name", "string", conn.substr(colon + 1),
                                      "Database", "Username", "string", Db().User(),
                                      "Database", "Password", "secret", "E2E_DB_SECRET"};
        pid_t pid = Spawn(args, {"E2E_CORE_SECRET=core-secret", "E2E_DB_SECRET=" + Db().Password()}, "");
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "write_settings failed";
    }

    // Starts "VorSyncSvc SVC DEBUG" with the core's object list; its console goes to out.log.
    void StartService(const std::string& objects) {
        core_.SetObjects(objects);
        pid_ = Spawn({VORSYNCSVC_PATH, "SVC", "DEBUG"}, {}, dir_ + "/out.log");
        ASSERT_TRUE(core_.WaitForFrames("RegisterForEvents", 1, 20000)) << "the service did not go online\n"
                                                                         << Output();
    }

    // SIGTERM; the exit status, or -1 when the process did not end within limit.
    // Nothing is signalled when no service runs: kill(-1) would reach every process.
    int StopService(std::chrono::milliseconds limit, std::chrono::milliseconds* took = nullptr) {
        if (pid_ <= 0) return -1;
        auto start = std::chrono::steady_clock::now();
        kill(pid_, SIGTERM);
        while (std::chrono::steady_clock::now() < start + limit) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                if (took)
                    *took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                  start);
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(5ms);
        }
        return -1;
    }

    std::string Output() const { return ReadFile(dir_ + "/out.log"); }

    // LOG rows as "code/object/user/param1", in the order written.
    std::vector<std::string> LogRows(const std::string& where = "") {
        std::vector<std::string> out;
        for (auto& r : Db().Query("SELECT EVENT_CODE, OBJECT_ID, USER_ID, PARAM1 FROM LOG " + where + " ORDER BY ID"))
            out.push_back(r[0].value_or("null") + "/" + r[1].value_or("null") + "/" + r[2].value_or("null") + "/" +
                          r[3].value_or(""));
        return out;
    }
    std::vector<std::string> SyncRows(int32_t id) {
        return LogRows("WHERE OBJECT_ID = " + std::to_string(id) + " AND EVENT_CODE BETWEEN 300 AND 303");
    }
    bool WaitSyncRows(int32_t id, size_t n, uint32_t ms = 15000) {
        return core_.WaitFor([&] { return SyncRows(id).size() >= n; }, ms);
    }

    // The sync statuses the core got for the system, in order.
    std::vector<corepeer::SyncStatusValue> Statuses(int32_t id) {
        std::vector<corepeer::SyncStatusValue> out;
        for (auto& item : corepeer::ReceivedObjectStatuses(core_)) {
            if (item.id != id) continue;
            corepeer::SyncStatusValue v;
            std::string error;
            if (corepeer::DecodeSyncStatus(item.status, v, error)) out.push_back(v);
            else ADD_FAILURE() << "status of " << id << ": " << error;
        }
        return out;
    }
    std::string LastStatusText(int32_t id) {
        auto all = Statuses(id);
        return all.empty() ? std::string() : all.back().statusText;
    }
    bool WaitStatusText(int32_t id, const std::string& text, uint32_t ms = 15000) {
        return core_.WaitFor([&] { return LastStatusText(id) == text; }, ms);
    }
    // The latest state of the service's own object at the core (0 when none came).
    int LastServiceState() {
        int state = 0;
        for (auto& item : corepeer::ReceivedObjectStatuses(core_)) {
            corepeer::ServiceStatusValue v;
            std::string error;
            if (item.id == 3 && corepeer::DecodeServiceObjectStatus(item.status, v, error)) state = v.state;
        }
        return state;
    }

    // "SysObjectConfig" events about these ids as "action:id", in order.
    std::vector<std::string> ConfigEvents(const std::vector<int32_t>& ids) {
        std::vector<std::string> errors, out;
        for (auto& a : corepeer::ReceivedObjectConfigs(core_, &errors))
            for (int32_t id : ids)
                if (a.id == id) out.push_back(std::to_string(a.action) + ":" + std::to_string(a.id));
        EXPECT_TRUE(errors.empty()) << errors.front();
        return out;
    }
    // "RecordChanged" events as "flag:records", in order.
    std::vector<std::string> RecordEvents() {
        std::vector<std::string> errors, out;
        for (auto& r : corepeer::ReceivedRecordChanges(core_, &errors))
            out.push_back(std::string(r.flag ? "1:" : "0:") + r.records);
        EXPECT_TRUE(errors.empty()) << errors.front();
        return out;
    }

    // Names of the commands of one connection of a client, in order.
    static std::vector<std::string> CommandNames(syncpeer::TSyncClientPeer& client, int connection) {
        std::vector<std::string> out;
        for (auto& c : client.Commands())
            if (c.connection == connection) out.push_back(c.name);
        return out;
    }

    // The result of the pushed commands of that name, as "ok" or "error:<text>", in order.
    std::vector<std::string> Returned(const std::string& name) {
        std::vector<std::string> out;
        for (auto& r : core_.Returns())
            if (r.commandName == name) out.push_back(r.result.kind == 3 ? "error:" + r.result.error : "ok");
        return out;
    }

    // The results with their data, as "ok:<data>" or "error:<text>", in order.
    std::vector<std::string> ReturnedWithData(const std::string& name) {
        std::vector<std::string> out;
        for (auto& r : core_.Returns())
            if (r.commandName == name) out.push_back(r.result.kind == 3 ? "error:" + r.result.error : "ok:" + r.result.data);
        return out;
    }

    std::string ReadFile(const std::string& path) const {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string dir_;
    corepeer::TCorePeer core_;
    std::vector<std::unique_ptr<syncpeer::TSyncClientPeer>> clients_;
    std::deque<testutil::TReservedPort> closed_;
    pid_t pid_ = -1;

    // Starts a program with the test's settings directory; stdout and stderr go to 'output' when given.
    pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
                const std::string& output) {
        std::vector<std::string> envStore;
        for (char** e = environ; *e; ++e) envStore.push_back(*e);
        envStore.push_back("VORLAK_CONFIG_DIR=" + dir_ + "/config");
        envStore.push_back("VORLAK_RUN_DIR=" + dir_ + "/run");
        for (auto& e : extraEnv) envStore.push_back(e);
        std::vector<char*> env, argv;
        for (auto& e : envStore) env.push_back(e.data());
        env.push_back(nullptr);
        std::vector<std::string> argStore = args;
        for (auto& a : argStore) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        if (!output.empty()) {
            posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            posix_spawn_file_actions_adddup2(&fa, 1, 2);
        }
        pid_t pid = -1;
        int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), env.data());
        posix_spawn_file_actions_destroy(&fa);
        EXPECT_EQ(rc, 0) << "cannot start " << args[0];
        return rc == 0 ? pid : -1;
    }
};

}  // namespace vorlak::synce2e
