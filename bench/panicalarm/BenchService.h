// The panic alarm service's data module running in the benchmark's process
// against its own simulated core and a database: `stations` static stations
// (ids firstStationId, firstStationId + 1, ...; station indexes 1, 2, ...),
// the desktop-client server on a free port. With a client program image, the
// image is served from a scratch folder as the desktop program file.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "CoreFrames.h"
#include "CorePeer.h"
#include "PanicAlarm/DataModule.h"
#include "testdb/TestDatabase.h"
#include "testutil/SetupDatabase.h"

namespace vorlak::bench {

struct TService {
    corepeer::TCorePeer peer;
    TServiceHostConfig service;
    std::unique_ptr<TSetup> setup;
    std::unique_ptr<TDataModule1> module;
    std::thread runner;
    std::string dir;  // holds the desktop program file, when one is served

    TService(testdb::TestDatabase& db, bool dynamic, int stations, int32_t firstStationId,
             const std::string& clientProgramImage = std::string()) {
        std::string clientProgram = "/nonexistent/Klaxara.exe";
        if (!clientProgramImage.empty()) {
            char tmpl[] = "/tmp/vorlak-benchXXXXXX";
            dir = mkdtemp(tmpl);
            clientProgram = dir + "/Klaxara.exe";
            std::ofstream(clientProgram, std::ios::binary) << clientProgramImage;
        }
        corepeer::LoginPolicy login;
        login.ini = "[General]\r\n";
        peer.SetLogin(login);
        std::string own = corepeer::CoreServiceObjectList(8);
        TBufferProtocol count(4);
        count.WriteInteger(stations + 1);
        std::string list = count.Bytes() + own.substr(4);
        for (int i = 1; i <= stations; ++i) {
            auto s = TCustomSysObject::Create<TLightClient>();
            s->SetId(firstStationId + i - 1);
            s->SetName("Station " + std::to_string(i));
            s->SetStationIdx(i);
            TBufferProtocol a(128);
            TSysObjectList::ObjectSaveToBuffer(s.get(), olaAdded, a);
            list += a.Bytes();
        }
        peer.SetObjects(list);
        peer.Start();
        service.Name = "VorMon";
        service.DisplayName = "Vorlak Panic Alarm service";
        setup = std::make_unique<TSetup>(service, "bench");
        setup->Init();
        setup->ClientsPort = 0;
        setup->ClientsMode = dynamic ? 1 : 0;
        setup->CoreAddress = "127.0.0.1";
        setup->CorePort = peer.Port();
        testutil::UseTestDatabase(*setup, db);
        module = std::make_unique<TDataModule1>(*setup, service, nullptr);
        module->ClientProgramPath = clientProgram;
        runner = std::thread([this] { module->RunService(); });
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!(module->Server.Active() && module->ServiceClient.AcceptingCommands) &&
               std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~TService() {
        module->StopWaitMs = 0;
        module->ServiceClient.Stop();
        runner.join();
        module.reset();
        peer.Stop();
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
    uint16_t Port() const { return module->Server.BoundPort(); }
};

// A thread that accepts connections on the listening socket fd until stop,
// handing each to take on that thread.
inline std::thread AcceptUntil(int fd, const std::atomic<bool>& stop, std::function<void(int)> take) {
    return std::thread([fd, &stop, take = std::move(take)] {
        while (!stop) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            int c = ::accept(fd, nullptr, nullptr);
            if (c < 0) continue;
            take(c);
        }
    });
}

}  // namespace vorlak::bench
