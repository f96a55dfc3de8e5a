// The 1032-byte record of every request and answer between two command managers, and the names of the queues,
// channels and parameter segments that carry it. Both are an external interface: the control application
// reads and writes the same bytes and opens the same names.
#pragma once

#include "Common/CommonTypes/SimpleString.h"
#include "Common/InterprocessTools/InterprocessCommandTypes.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

namespace kel {
namespace Interprocess {

constexpr std::size_t CommandMessageSize = 1032;          // every message is sent and received as exactly this
constexpr std::size_t InMessageParamsOffset = 293;        // start of the in-message parameter area
constexpr std::size_t InMessageParamsCapacity = 739;      // 1032 - 293: largest block that travels in the message
constexpr unsigned int CommandQueueCapacity = 10;         // messages a queue holds
constexpr std::size_t CommandWaitingSlots = 10;           // waiting slots of a queue (WaitingSlot 0 to 9)
constexpr unsigned long ParamSegmentBufferSize = 2048;    // bounce buffer of a channel's parameter segment
constexpr std::int32_t AnswerPriority = 10;               // answers overtake requests (priority 0)
constexpr std::int32_t RequestMessage = 0;                // MessageType of a request
constexpr std::int32_t AnswerMessage = 1;                 // MessageType of an answer

#pragma pack(push, 4)
// Byte layout, 4-byte packing, little-endian integers, IEEE 754 binary64 doubles. The 64-bit fields at 20 and
// 172 to 212 are NOT 8-byte aligned: read and write them by value only, never bind a reference or pointer to
// them (std::swap, std::max, printf("%f", ...) through a reference are all out).
//
//   off  size  field              meaning
//     0     8  Version            double, always 1.0
//     8     4  MessageType        0 request, 1 answer; receivers ignore any other value
//    12     4  ReturnType         CommandReturnType: NoValue in requests, the outcome in answers
//    16     4  Priority           queue priority (higher is received first); answers from request threads: 10
//    20     8  WaitingSlot        requester's waiting slot 0..9, carried back unchanged by the answer
//    28     4  SenderId           input channel id of the sending queue (0 server, process id of a client)
//    32     4  ReceiverId         channel id the message goes out on; negative: never sent
//    36   136  CommandName        SimpleString<128>: int32 length, characters, 0 byte; the dispatch key
//   172     8  SenderParams       address of the block in the sender's memory (meaningful to the sender)
//   180     8  ReceiverParams     address of the block in the receiver's memory (remote memory service); or 0
//   188     8  FixedParamsSize    size of the block's fixed part
//   196     8  DynamicParamsSize  size of the block's dynamic part
//   204     8  SendTime           double, sender's queue time in ms when the message was sent
//   212     8  RequestSendTime    double, in an answer: the SendTime of the request it answers (pairing key)
//   220    72  ExtraText          SimpleString<64>, free text; sent empty, never read
//   292     1  ParamsInMessage    byte 0 or 1: the block lies at offset 293 of this message
//   293   739  InMessageParams    the parameter block (fixed part, then dynamic part) when ParamsInMessage is set
struct CommandMessage {
    double Version;
    std::int32_t MessageType;
    CommandReturnType ReturnType;
    std::int32_t Priority;
    std::uint64_t WaitingSlot;
    std::int32_t SenderId;
    std::int32_t ReceiverId;
    SimpleString<128> CommandName;
    std::uint64_t SenderParams;
    std::uint64_t ReceiverParams;
    std::uint64_t FixedParamsSize;
    std::uint64_t DynamicParamsSize;
    double SendTime;
    double RequestSendTime;
    SimpleString<64> ExtraText;
    // A byte, not a bool: a peer may send any byte value here, and a C++ bool holding anything but 0 or 1 is
    // undefined. Use HasParamsInMessage / SetParamsInMessage.
    std::uint8_t ParamsInMessage;
    unsigned char InMessageParams[InMessageParamsCapacity];

    // Every byte zero, then the defaults: Version 1.0, MessageType 0, ReturnType NoValue, Priority 0,
    // WaitingSlot 0, SenderId and ReceiverId -1, names empty, addresses and sizes 0, SendTime and
    // RequestSendTime -1.0, ParamsInMessage 0, the in-message area zero-filled (no stale bytes cross processes).
    CommandMessage() noexcept;

    bool HasParamsInMessage() const { return ParamsInMessage != 0; }
    void SetParamsInMessage(bool inMessage) { ParamsInMessage = inMessage ? 1 : 0; }
    bool IsRequest() const { return MessageType == RequestMessage; }
    bool IsAnswer() const { return MessageType == AnswerMessage; }
    // The command name up to its first 0 byte, never reading past the field.
    std::string GetCommandName() const { return CommandName.CString(); }
    // "Request" for MessageType 0, "Answer" for any other value (the transport's trace texts).
    const char* TypeText() const { return MessageType == RequestMessage ? "Request" : "Answer"; }

    // Turns a received request into its answer in place: MessageType 1, ReturnType = outcome, and the pairs
    // SenderId/ReceiverId, SendTime/RequestSendTime and SenderParams/ReceiverParams exchanged. WaitingSlot,
    // CommandName, FixedParamsSize, Priority and the parameter fields stay as they were.
    void TurnIntoAnswer(CommandReturnType outcome);
};
#pragma pack(pop)

static_assert(sizeof(CommandMessage) == CommandMessageSize, "the command message is exactly 1032 bytes");
static_assert(std::is_standard_layout<CommandMessage>::value, "the command message has a fixed byte layout");
static_assert(std::is_trivially_copyable<CommandMessage>::value,
              "the command message travels as raw bytes through message queues");
static_assert(offsetof(CommandMessage, Version) == 0, "Version at byte 0");
static_assert(offsetof(CommandMessage, MessageType) == 8, "MessageType at byte 8");
static_assert(offsetof(CommandMessage, ReturnType) == 12, "ReturnType at byte 12");
static_assert(offsetof(CommandMessage, Priority) == 16, "Priority at byte 16");
static_assert(offsetof(CommandMessage, WaitingSlot) == 20, "WaitingSlot at byte 20 (not 8-byte aligned)");
static_assert(offsetof(CommandMessage, SenderId) == 28, "SenderId at byte 28");
static_assert(offsetof(CommandMessage, ReceiverId) == 32, "ReceiverId at byte 32");
static_assert(offsetof(CommandMessage, CommandName) == 36, "CommandName at byte 36");
static_assert(offsetof(CommandMessage, SenderParams) == 172, "SenderParams at byte 172");
static_assert(offsetof(CommandMessage, ReceiverParams) == 180, "ReceiverParams at byte 180");
static_assert(offsetof(CommandMessage, FixedParamsSize) == 188, "FixedParamsSize at byte 188");
static_assert(offsetof(CommandMessage, DynamicParamsSize) == 196, "DynamicParamsSize at byte 196");
static_assert(offsetof(CommandMessage, SendTime) == 204, "SendTime at byte 204");
static_assert(offsetof(CommandMessage, RequestSendTime) == 212, "RequestSendTime at byte 212");
static_assert(offsetof(CommandMessage, ExtraText) == 220, "ExtraText at byte 220");
static_assert(offsetof(CommandMessage, ParamsInMessage) == 292, "ParamsInMessage at byte 292");
static_assert(offsetof(CommandMessage, InMessageParams) == InMessageParamsOffset, "in-message area at byte 293");

// Queue base name of a manager: managerName + "-ComandMessages" (the spelling is the peer's).
std::string CommandQueueBaseName(const std::string& managerName);
// Channel name: baseName + "(" + id + ")"; the input queue of the endpoint whose id is id.
std::string CommandChannelName(const std::string& baseName, int id);
// Parameter segment of a channel: channelName + "-MC".
std::string ParamSegmentName(const std::string& channelName);

// The self-wake request: CommandName "WakeDummy", SenderId and ReceiverId -1, SendTime as given, else defaults.
CommandMessage MakeWakeMessage(double sendTime);
constexpr const char* WakeMessageName = "WakeDummy";

}  // namespace Interprocess
}  // namespace kel
