// The panic alarm data module the fuzz targets play against: either clients
// mode, an object list with stations but neither a database nor a core
// answering (their ports are closed: the service client only makes its
// object list and retries).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "PanicAlarm/DataModule.h"

namespace vorlak::fuzz {

struct TFuzzModule {
    TServiceHostConfig service;
    std::unique_ptr<TSetup> setup;
    std::unique_ptr<TDataModule1> module;

    // tune changes the module before its service thread starts; the thread
    // runs until the process ends.
    TFuzzModule(bool dynamic, const std::function<void(TDataModule1&)>& tune) {
        service.Name = "VorMon";
        service.DisplayName = "Vorlak Panic Alarm service";
        setup = std::make_unique<TSetup>(service, "fuzz");
        setup->Init();
        setup->ClientsPort = 0;
        setup->ClientsMode = dynamic ? 1 : 0;
        setup->DBServerAddress = "127.0.0.1";
        setup->DBPort = 1;
        setup->DBName = "none.fdb";
        setup->CoreAddress = "127.0.0.1";
        setup->CorePort = 1;
        module = std::make_unique<TDataModule1>(*setup, service, nullptr);
        module->ClientProgramPath = "/nonexistent/Klaxara.exe";
        if (tune) tune(*module);
        std::thread([m = module.get()] { m->RunService(); }).detach();
        while (!module->ServiceClient.ObjectList()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    // Adds stations 100 and 101 (indexes 12 and 13, the second in
    // department 50) and the department; the caller holds the list lock.
    static void AddStations(TSysObjectList& list) {
        for (int i = 0; i < 2; ++i) {
            TServerLightClient* s = TCustomSysObject::CreateLocalStatus<TServerLightClient>().release();
            s->SetId(100 + i);
            s->SetStationIdx(12 + i);
            s->SetName("Station");
            if (i == 1) s->SetDepartment(Variant(int32_t(50)));
            list.Add(s);
        }
        TClientDepartment* d = TCustomSysObject::Create<TClientDepartment>().release();
        d->SetId(50);
        d->AddMember(101, true);
        list.Add(d);
    }
};

}  // namespace vorlak::fuzz
