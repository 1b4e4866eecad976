// The synchronization program's settings: the common core and database
// settings, nothing of its own.
#pragma once

#include "Console/uServiceSetup.h"

namespace vorlak {

class TSyncSetup : public TCustomSetup {
public:
    TSyncSetup(TServiceHostConfig& service, const std::string& title)
        : TCustomSetup(true, true, title), service_(service) {}
    TServiceHostConfig& GetService() override { return service_; }
    void GetRegistryKey(std::string& key) override { key = "Software\\Vorlak\\Synchronizer"; }

private:
    TServiceHostConfig& service_;
};

}  // namespace vorlak
