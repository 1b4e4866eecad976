// Frames of the core service's side of the core connection, written and
// parsed here on their own from the protocol description (only the shared
// little-endian value encoding is borrowed), so the simulated core does not
// share a misreading with the service client it tests.
//
//   login, service -> core:  Byte service number, String version, String password
//   login reply:             Boolean True, Int32 n, n bytes of INI text
//                            | Boolean False, String message
//   command, service -> core: String name, Byte 0, Byte sequence, Int32 n, n parameter bytes
//     "FFCommand" parameters: Byte target service, String real name, real parameters
//   event, service -> core:   String name, Byte 1, Int32 n, n data bytes
//   reply, core -> service:   Byte sequence, Byte kind: 0 | 1 Int32 n bytes | 3 String text
//   batch, core -> service:   Byte 0, Byte 2, Int32 count, items:
//     Boolean True,  Byte sender, Int64 user, String name, Int32 n, n bytes   (command)
//     Boolean False, Byte sender, String name, Int32 n, n bytes               (event)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorlak::corepeer {

constexpr uint8_t kFrameCommand = 0;
constexpr uint8_t kFrameEvent = 1;
constexpr uint8_t kReplyNone = 0;
constexpr uint8_t kReplyData = 1;
constexpr uint8_t kReplyBatch = 2;
constexpr uint8_t kReplyError = 3;

struct LoginRequest {
    uint8_t serviceId = 0;
    std::string version;
    std::string password;
};

// One frame the service sent after its login.
struct ServiceFrame {
    bool isCommand = false;
    std::string name;       // as on the wire ("FFCommand" for a forwarded command)
    uint8_t seq = 0;        // commands only
    std::string payload;    // parameter or data bytes
    bool forwarded = false; // "FFCommand" with its header parsed:
    uint8_t target = 0;
    std::string realName;
    std::string realParams;
    std::string raw;        // the whole frame
    // The name the command is known by (the real name of a forwarded one).
    const std::string& CommandName() const { return forwarded ? realName : name; }
};

// One item of a pushed batch.
struct PushItem {
    bool isCommand = false;
    uint8_t sender = 0;
    int64_t userId = 0;  // commands only
    std::string name;
    std::string data;
};

// The result a "ReturnCommand" carries.
struct CommandResult {
    uint8_t kind = 0;
    std::string data;   // kind 1
    std::string error;  // kind 3
};

enum class ParseResult { NeedMore, Frame, Malformed };

std::string EncodeLoginAccept(std::string_view ini);
std::string EncodeLoginRefuse(std::string_view message);
std::string EncodeLogin(const LoginRequest& login);  // the service's side, for tests of the peer
std::string EncodeReplyNone(uint8_t seq);
std::string EncodeReplyData(uint8_t seq, std::string_view data);
std::string EncodeReplyError(uint8_t seq, std::string_view text);
std::string EncodeBatch(const std::vector<PushItem>& items);
PushItem MakeCoreQuit(std::string_view reason, bool flag, uint8_t sender = 0);
// The service's frames, for tests of the peer.
std::string EncodeCommand(std::string_view name, uint8_t seq, std::string_view params);
std::string EncodeForwarded(uint8_t target, std::string_view name, uint8_t seq, std::string_view params);
std::string EncodeEvent(std::string_view name, std::string_view data);

// Incremental parsers over the bytes received so far (from their start).
// Frame: 'consumed' bytes made the frame. Malformed: 'error' says why; a
// length is checked against maxLength before it is used.
ParseResult ParseLogin(std::string_view bytes, LoginRequest& out, size_t& consumed, std::string& error,
                       size_t maxLength);
ParseResult ParseServiceFrame(std::string_view bytes, ServiceFrame& out, size_t& consumed, std::string& error,
                              size_t maxLength);
bool ParseReturnCommand(std::string_view payload, CommandResult& out, std::string& error);
bool ParseRegisterForEvents(std::string_view payload, std::vector<std::pair<uint8_t, std::string>>& out,
                            std::string& error);
// CoreQuit data: String reason, Boolean flag.
bool ParseCoreQuit(std::string_view data, std::string& reason, bool& flag);

// Hex dump "01 02 ff" for logs and test messages.
std::string Hex(std::string_view bytes);

// The GetSysObjects reply data the core gives a service at login: one add
// action with the service's own (plain) service object, id and owner = id.
std::string CoreServiceObjectList(int32_t id);

}  // namespace vorlak::corepeer
