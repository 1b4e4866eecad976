// The 1-Wire program's settings: only the common core and database settings.
#pragma once

#include "Console/uServiceSetup.h"

namespace vorlak {

class TSetup : public TCustomSetup {
public:
    // service: the program's service (install, uninstall and the installed state).
    TSetup(TServiceHostConfig& service, const std::string& title);

    TServiceHostConfig& GetService() override { return service_; }
    void GetRegistryKey(std::string& key) override { key = "Software\\VorLak\\1-Wire"; }

private:
    TServiceHostConfig& service_;
};

}  // namespace vorlak
