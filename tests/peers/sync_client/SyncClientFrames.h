// Frames of a synchronization client's side of its conversation with the
// synchronization service, written and parsed here on their own from the
// protocol description, so the simulated client does not share a misreading
// with the service it tests. Little-endian, String = Int32 byte count + bytes.
//
//   opening, client -> service:  Word, Word, Word (the client's version)
//   opening, service -> client:  String password
//   opening, client -> service:  Boolean 1 | Byte other than 1, String reason
//   opening, service -> client:  Int32 sync system id, Int32 n, n bytes of INI text
//   command, service -> client:  String name, Byte 0, Byte sequence (1..255), Int32 n, n parameter bytes
//   reply, client -> service:    Byte sequence, Byte kind: 0 | 1 Int32 n, n bytes | 3 String text
//   reply data:
//     "SyncData":      Int32 error count, String result text [, String messages]
//     "GetChangeInfo": Boolean flag, Int32 n + log-record bytes, Int32 m + list actions
//     "Config":        any bytes
//     "Quit":          none (kind 0)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorlak::syncpeer {

constexpr uint8_t kReplyNone = 0;
constexpr uint8_t kReplyData = 1;
constexpr uint8_t kReplyError = 3;

// ---- the client's side ---------------------------------------------------------
std::string EncodeVersion(uint16_t major, uint16_t minor, uint16_t build);
std::string EncodeAccept();
// The answer byte (0 unless a test wants an odd one) and the reason.
std::string EncodeRefuse(std::string_view reason, uint8_t answer = 0);
std::string EncodeReplyNone(uint8_t seq);
std::string EncodeReplyData(uint8_t seq, std::string_view data);
std::string EncodeReplyError(uint8_t seq, std::string_view text);
// Sequence and kind byte alone (kinds the service must refuse).
std::string EncodeReplyKind(uint8_t seq, uint8_t kind);
// A kind-1 reply head that declares 'length' whatever follows.
std::string EncodeReplyDataHead(uint8_t seq, int32_t length);
std::string EncodeSyncDataReply(int32_t errorCount, std::string_view resultText,
                                const std::optional<std::string>& messages = std::nullopt);
std::string EncodeChangeInfo(uint8_t flag, std::string_view records, std::string_view actions);

// ---- the service's side (for the tests that play the service) ----------------------
std::string EncodePassword(std::string_view password);
std::string EncodeOpeningTail(int32_t syncSystemId, std::string_view ini);
std::string EncodeCommand(std::string_view name, uint8_t seq, std::string_view params, uint8_t marker = 0);

// ---- parsers over the bytes received so far ---------------------------------------
enum class Parse { NeedMore, Done, Malformed };

struct CommandFrame {
    std::string name;
    uint8_t marker = 0;
    uint8_t seq = 0;
    std::string params;
    std::string raw;  // the whole frame
};

// 'consumed' is set on Done; 'error' on Malformed. Every length is checked
// against maxLength before it is waited for.
Parse ParsePassword(std::string_view bytes, std::string& password, size_t& consumed, std::string& error,
                    size_t maxLength);
Parse ParseOpeningTail(std::string_view bytes, int32_t& syncSystemId, std::string& ini, size_t& consumed,
                       std::string& error, size_t maxLength);
Parse ParseCommand(std::string_view bytes, CommandFrame& out, size_t& consumed, std::string& error,
                   size_t maxLength);

}  // namespace vorlak::syncpeer
