// Writes debug texts to a local viewer. The viewer listens on a Unix
// SOCK_SEQPACKET socket named "DebugPipe" + the program's file name in the
// runtime directory (default /run/vorlak, VORLAK_RUN_DIR overrides it); each
// text is one message:
//   [Double local time][Int32 process id][Int32 thread id][Int32 text length][4 zero bytes][text]
// The socket is opened at the first text and again after a failed write; a
// missing viewer drops the text silently.
//
// A write never waits for the viewer: the socket does not block, and a text
// the viewer has no room for (it stopped reading) is dropped and counted.
// When the viewer takes texts again, the next text is preceded by one that
// says how many texts and bytes were dropped (DroppedNote).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace vorlak {

class TDebugPipe {
public:
    TDebugPipe() = default;
    ~TDebugPipe();
    TDebugPipe(const TDebugPipe&) = delete;
    TDebugPipe& operator=(const TDebugPipe&) = delete;

    bool Enabled() const;
    void SetEnabled(bool value);
    void Write(const std::string& text);

    // The program's file name without its folder.
    static std::string GetExeFileName();
    // Where the viewer's socket is expected: <runtime dir>/DebugPipe<file name>.
    std::string PipeName() const;
    // Builds one message as it goes on the wire (exposed for tests).
    static std::string BuildMessage(double time, int32_t processId, int32_t threadId, const std::string& text);
    // The text that tells the viewer what it missed.
    static std::string DroppedNote(uint64_t texts, uint64_t bytes);

private:
    enum class TSend { Sent, NoRoom, Failed };
    void CloseLocked();
    bool OpenLocked();
    TSend SendLocked(const std::string& text);
    mutable std::mutex lock_;  // guards every field below
    std::atomic<bool> enabled_{false};  // read without the lock: the cheap test before formatting
    int handle_ = -1;
    std::string fileName_;
    uint32_t processId_ = 0;
    uint64_t droppedTexts_ = 0;  // texts the open viewer had no room for, not yet told
    uint64_t droppedBytes_ = 0;
};

// The process-wide instance behind DebugOut.
TDebugPipe& GlobalDebugPipe();

}  // namespace vorlak
