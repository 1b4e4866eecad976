/*
 * Constructs the settings object, keeping the service reference for GetService.
 */
#include "OneWire/SetupWindow.h"

namespace vorlak {

TSetup::TSetup(TServiceHostConfig& service, const std::string& title)
    : TCustomSetup(true, true, title), service_(service) {}

}  // namespace vorlak
