// A farm of simulated DS2480B adapters in one process, driven at run time
// through a line protocol.
//
// Each adapter is one simulated chip with its bus of simulated devices,
// reachable over its own pseudo-terminal (a symbolic link names it, so a
// serial device pattern can point at the link's folder) or its own TCP port
// on 127.0.0.1 (password exchange, optional AES-CFB, and misbehaving
// variants). A chip keeps its state when the host closes and reopens its
// port or reconnects, as the real chip does (it sees no break), unless an
// adapter asks for a power-cycle at every TCP connection.
//
// Control protocol: one command per line (words separated by blanks, at
// most 4096 bytes a line), one reply line per command: "OK" with the
// results, or "ERR " and the reason. The same lines can come from a script
// file at start. ROMs are 16 hexadecimal digits, family code first. NAME is
// an adapter's name (letters, digits, "_", "-").
//
//   adapter NAME pty LINK [pace]               -> OK PTY <device>
//   adapter NAME tcp PORT [pace] [password=TEXT] [key=HEXPAIRS] [reply=TEXT]
//           [mode=normal|noanswer|close|pending] [stall-after=N]
//           [powercycle-on-connect]            -> OK TCP <port>   (PORT 0: any free port)
//       reply=TEXT: the answer to a right password (default OK; \r, \n and
//       \xHH escapes); noanswer: accepts and never sends; close: closes
//       once the password has arrived; pending: a full backlog, connects
//       stay pending; stall-after=N: no answer after N received bytes.
//   temp NAME FAMILY SERIAL CELSIUS [parasite] -> OK <rom>   (FAMILY hex: 10 22 28 41 42)
//   battery NAME SERIAL VDD VAD CELSIUS        -> OK <rom>   (family 26)
//   counter NAME SERIAL A B                    -> OK <rom>   (family 01)
//   romonly NAME FAMILY SERIAL                 -> OK <rom>
//   bus NAME COUNT FAMILY SEED                 -> OK <count> (COUNT devices, 1..1000, seeded serials;
//                                                  temperature sensors at 20 C, else ROM-only)
//   remove NAME ROM | clear NAME               -> OK
//   devices NAME                               -> OK <rom> <rom> ...
//   set-temp NAME ROM CELSIUS | set-volt NAME ROM VDD VAD | set-counters NAME ROM A B
//   conversion NAME ROM MS | busy NAME ROM 0|1 | bad-crc NAME ROM 0|1 | clear-fails NAME ROM 0|1
//   conversions NAME ROM                       -> OK <n>  (temperature conversions started)
//   pulses NAME ROM A B                        -> OK   (pulses arrive now)
//   rate NAME ROM A_PER_S B_PER_S              -> OK   (pulses arrive steadily from now on)
//   ledger NAME ROM                            -> OK <generatedA> <generatedB> <clearedA> <clearedB>
//                                                  <currentA> <currentB> <unreadA> <unreadB>
//       (a clear wipes the whole count; pulses that arrived between the read
//       and the clear are "unread": a reader's total is cleared - unread)
//   fault NAME none|nopresence|short|silence|garbage|endless-search | fault NAME drop-after N
//       (endless-search: each search finds one more new device and a branch left to take)
//   powercycle NAME | drop NAME                -> OK   (drop: the TCP connection closes and the
//                                                  next one is served; a pty hangs up for good)
//   stats NAME                                 -> OK received=<n> written=<n> connections=<n>
//   adapters                                   -> OK <name>=pty:<device> <name>=tcp:<port> ...
//
// Threads: each adapter's transport thread, the pulse thread, and the
// control server's thread. Lock order: the farm's lock, then the pulse lock
// (the rates), then a chip's or a transport's own lock; the transports call
// the chip under their own lock only, never the farm. The pulse thread
// waits under the pulse lock alone and delivers under both, in that order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Ds2480bSim.h"
#include "Ds2480bTransport.h"

namespace vorlak::farm {

class Farm {
public:
    Farm();
    ~Farm();
    Farm(const Farm&) = delete;
    Farm& operator=(const Farm&) = delete;

    // Runs one command line; gives the reply line (without the line end).
    std::string Execute(const std::string& line);

    // Listens for control connections on 127.0.0.1:port (0: any free port);
    // gives the port. Each connection may send any number of lines.
    uint16_t StartControl(uint16_t port = 0);

    // The chip of an adapter, for in-process use; null when unknown.
    sim::Ds2480bSim* Chip(const std::string& name);

private:
    struct Adapter;
    struct Rate {
        double a = 0, b = 0;            // pulses per second
        double carryA = 0, carryB = 0;  // fractions not yet delivered
    };

    std::string Run(const std::vector<std::string>& words);
    Adapter& Find(const std::string& name);
    void PulseLoop();
    void ControlLoop();

    std::mutex lock_;
    std::map<std::string, std::unique_ptr<Adapter>> adapters_;

    std::mutex pulseLock_;  // after lock_; guards rates_ and stopping_
    std::map<std::pair<std::string, sim::RomCode>, Rate> rates_;
    std::condition_variable pulseWake_;
    bool stopping_ = false;
    std::thread pulseThread_;

    int controlListen_ = -1;
    int controlWake_[2] = {-1, -1};
    std::thread controlThread_;
};

}  // namespace vorlak::farm
