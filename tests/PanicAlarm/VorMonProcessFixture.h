// VorMonSvc as a process against the simulated core and a fresh installation
// database: its settings written as the settings menu would, started with a
// run directory of its own, stopped with SIGTERM.
#pragma once

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "CorePeer.h"
#include "Foundation/BaseProtocol.h"
#include "Platform/SettingsStore.h"
#include "testutil/Loopback.h"
#include "testutil/ServiceProcessSuite.h"

namespace vorlak {

class VorMonProcess : public testutil::ServiceProcessSuite {
protected:
    static constexpr const char* kSettingsKey = "Software\\Vorlak\\PanicAlarm";

    VorMonProcess() : ServiceProcessSuite({VORMONSVC_PATH, kSettingsKey, "vormon"}) {}
    void SetUp() override {
        ServiceProcessSuite::SetUp();
        if (HasFatalFailure()) return;
        core_.SetObjects(corepeer::CoreServiceObjectList(8));
        SetClientsPort(0);  // refused: the program must not start
    }
    void SetClientsPort(int32_t port) {
        clientsPort_ = port;
        settings_.AddSection("Other").Set(TSettingsValue::MakeInt32("Clients port", port));
        WriteSettings();
    }

    int32_t clientsPort_ = 0;
};

}  // namespace vorlak
