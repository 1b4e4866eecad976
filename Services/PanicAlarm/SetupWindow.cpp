/*
 * Builds the settings menu: the common core and database items first, then the category "Other",
 * whose items are bound to the fields DebugMode, ClientsPort (1 to 65535) and ClientsMode.
 */
#include "PanicAlarm/SetupWindow.h"

namespace vorlak {

TSetup::TSetup(TServiceHostConfig& service, const std::string& title)
    : TCustomSetup(true, true, title), service_(service) {}

void TSetup::CreateItems(bool core, bool database) {
    TCustomSetup::CreateItems(core, database);
    TCMenuCategory* other = Menu->AddCategory("Other");
    other->AddBoolean(DebugMode, "Debug mode", false);
    other->AddInteger(ClientsPort, "Clients port", 4704, 1, 65535);
    other->AddList(ClientsMode, "Clients mode", 0, {"Static", "Dynamic"});
}

}  // namespace vorlak
