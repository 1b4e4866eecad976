// The panic alarm program's settings: the common core and database settings
// and the category "Other" (debug mode, clients port, clients mode).
#pragma once

#include <cstdint>

#include "Console/uServiceSetup.h"

namespace vorlak {

class TSetup : public TCustomSetup {
public:
    // service: the program's service (install, uninstall and the installed state).
    TSetup(TServiceHostConfig& service, const std::string& title);

    int32_t ClientsMode = 0;  // 0 Static, 1 Dynamic
    bool DebugMode = false;
    int32_t ClientsPort = 4704;

    void CreateItems(bool core, bool database) override;
    TServiceHostConfig& GetService() override { return service_; }
    void GetRegistryKey(std::string& key) override { key = "Software\\Vorlak\\PanicAlarm"; }
    bool IsDynamic() const { return ClientsMode != 0; }

private:
    TServiceHostConfig& service_;
};

}  // namespace vorlak
