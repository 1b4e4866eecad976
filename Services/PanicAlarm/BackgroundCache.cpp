// The map backgrounds the desktop clients fetch. Until the map-background
// cache is built here, no area has a drawing: "GetBackground" sends an empty
// stream and "GetSettings" announces version -1.
#include "PanicAlarm/DataModule.h"

namespace vorlak {

std::shared_ptr<const std::string> TDataModule1::ClientBackground(const Variant&) { return nullptr; }

int32_t TDataModule1::DrawingVersion(int32_t, const Variant&) { return -1; }

}  // namespace vorlak
