// The alarm engine's entry points used by the desktop-client commands. The
// engine (alarm rows, fan-out of message 201, the output switch, acceptance
// and restore) is built here; until then a desktop "Alarm" is refused with
// an error reply and changes nothing.
#include "PanicAlarm/DataModule.h"

namespace vorlak {

void TDataModule1::RaiseDesktopAlarm(const TDesktopAlarm&) { throw EDisplayError("Alarm engine not available"); }

void TDataModule1::SendPartitionControl(int32_t partitionId, int64_t userId) {
    TCommandPtr cmd = paradoxCommander_.StartCommand("PartitionControl");
    cmd->WriteInteger(partitionId);
    cmd->WriteByte(6);
    cmd->WriteInt64(userId);
    cmd->Execute();
    TServiceCommand::Finish(cmd);
}

}  // namespace vorlak
