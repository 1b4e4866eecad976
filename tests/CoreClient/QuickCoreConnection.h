// A core connection set up for the simulated core on the loopback: short
// waits and retry delays, and the login the simulated core accepts.
#pragma once

#include <cstdint>
#include <string>

#include "CorePeer.h"
#include "CoreClient/ClientProtocol.h"
#include "CoreClient/uCoreConnection.h"

namespace vorlak::corepeer {

inline void SetUpQuickConnection(TCoreConnection& conn, uint16_t port) {
    conn.Host = "127.0.0.1";
    conn.Port = port;
    conn.PollWait = 300;  // passes start as soon as input arrives
    conn.Timings.Slice = 5;
    conn.Timings.LostDelayBase = 40;
    conn.Timings.LostDelayStep = 1;
    conn.Timings.StopGrace = 1000;
    conn.SetRetryInterval(30);
    conn.OnLogin = [](TConnectionProtocol& p) {
        p.WriteBytes(BuildLoginFrame(8, "1.9", "secret"));
        TLoginReply r = ReadLoginReply(p, 1 << 20);
        if (!r.Accepted) {
            if (r.Message.find("NonFatal:") != std::string::npos) throw ENonFatalError(r.Message);
            throw Exception(r.Message);
        }
        return true;
    };
}

}  // namespace vorlak::corepeer
