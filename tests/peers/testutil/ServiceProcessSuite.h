// Fixture of the tests that run a service program as a process: a fresh
// database on the real server (one per suite), the simulated core listening
// on 127.0.0.1 with its login answer and password, and the service's settings
// pointing at both, written to a scratch configuration folder. The program is
// started with that folder and a run folder of its own; a test that fails
// prints the last part of the program's output when it was kept in a file.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "CorePeer.h"
#include "testdb/TestDatabaseSuite.h"
#include "testutil/ServiceProcess.h"

namespace vorlak::testutil {

// The service program a suite runs.
struct ServiceUnderTest {
    std::string program;      // the built program
    std::string settingsKey;  // the key its settings are stored under
    std::string scratchName;  // names its scratch folder
    std::string coreIni = "[General]\r\nName = test core\r\n";  // the core's settings text in its login answer
};

class ServiceProcessSuite : public testdb::DatabaseSuite {
protected:
    static constexpr const char* kCorePassword = "core-secret";

    explicit ServiceProcessSuite(ServiceUnderTest service) : service_(std::move(service)), program_(service_.program) {}

    void SetUp() override {
        DatabaseSuite::SetUp();
        if (HasFatalFailure()) return;
        scratch_ = std::make_unique<ServiceDir>(service_.scratchName);
        dir_ = scratch_->Path();
        corepeer::LoginPolicy login;
        login.ini = service_.coreIni;
        login.expectedPassword = kCorePassword;
        core_.SetLogin(login);
        core_.Start();
        settings_ = ServiceSettings(scratch_->Config(), core_.Port(), kCorePassword, Db());
        WriteSettings();
    }
    void TearDown() override {
        process_.Kill();
        if (HasFailure() && !output_.empty())
            std::printf("---- service output (last part) ----\n%s\n----\n", FileTail(output_).c_str());
        core_.Stop();
        scratch_.reset();
    }

    std::string ConfigDir() const { return scratch_->Config(); }
    // Stores settings_ where the program reads them.
    void WriteSettings() { TSettingsStore(service_.settingsKey, ConfigDir()).Write(settings_); }

    // Starts program_ with args, the scratch folders and env ("NAME=value").
    // output: a file for its console output (stdout, and stderr when errorsToo).
    void Start(const std::vector<std::string>& args = {"SVC"}, const std::vector<std::string>& env = {},
               const ProcessOutput& output = {}) {
        std::vector<std::string> all = scratch_->Environment();
        all.insert(all.end(), env.begin(), env.end());
        output_ = output.file;
        ASSERT_TRUE(process_.Start(program_, args, all, output)) << "cannot start " << program_;
    }
    // Exit code after SIGTERM, or -1 when it did not end within the limit.
    int StopWithin(std::chrono::milliseconds limit, std::chrono::milliseconds& took) {
        return process_.StopWithin(limit, &took);
    }
    int StopWithin(std::chrono::milliseconds limit) { return process_.StopWithin(limit); }
    // Runs the program with args to its end (INSTALL, UNINSTALL): its raw wait status.
    int RunToEnd(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
        Start(args, env);
        return process_.Running() ? process_.Wait() : -1;
    }

    ServiceUnderTest service_;
    std::string program_;  // the program started; a suite may start a copy of the built one
    std::string dir_;      // the scratch folder (config and run below it)
    TSettingsData settings_;
    corepeer::TCorePeer core_;
    ServiceProcess process_;

private:
    std::unique_ptr<ServiceDir> scratch_;
    std::string output_;
};

}  // namespace vorlak::testutil
