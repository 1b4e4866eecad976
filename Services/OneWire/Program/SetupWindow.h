// The 1-Wire program's settings: the common core and database settings, and
// the serial device pattern of section "Platform".
#pragma once

#include "Console/uServiceSetup.h"

namespace vorlak {

class TSetup : public TCustomSetup {
public:
    // service: the program's service (install, uninstall and the installed state).
    TSetup(TServiceHostConfig& service, const std::string& title);

    TServiceHostConfig& GetService() override { return service_; }
    void GetRegistryKey(std::string& key) override { key = "Software\\VorLak\\1-Wire"; }

    // Reads "Serial device pattern" of section "Platform" (not shown in the
    // menu) and makes it the pattern serial port numbers map to. Nothing
    // stored keeps the built-in /dev/ttyS%d. A value that is not text, not an
    // absolute path or holds "%d" more than once raises ESettingsError naming
    // the file, the setting and the value.
    void LoadSerialDevicePattern();

private:
    TServiceHostConfig& service_;
};

}  // namespace vorlak
