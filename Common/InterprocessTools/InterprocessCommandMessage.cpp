/*
 * Builds command messages, turns a request into its answer in place, and derives the names of
 * queues, channels and parameter segments. The names build on each other: manager "X" with id 7
 * gives "X-ComandMessages(7)-MC" for the segment.
 */
#include "Common/InterprocessTools/InterprocessCommandMessage.h"

#include <cstring>

namespace kel {
namespace Interprocess {

CommandMessage::CommandMessage() noexcept {
    // Clears the whole object first, so the fields set below must follow it.
    std::memset(static_cast<void*>(this), 0, sizeof(*this));
    Version = 1.0;
    // Not left at zero, because 0 is the server's id.
    SenderId = -1;
    ReceiverId = -1;
    SendTime = -1.0;
    RequestSendTime = -1.0;
}

// Calling it twice would swap the ids, times and addresses back.
void CommandMessage::TurnIntoAnswer(CommandReturnType outcome) {
    // Packed fields: exchange through copies, never through references.
    MessageType = AnswerMessage;
    ReturnType = outcome;
    const std::int32_t sender = SenderId;
    SenderId = ReceiverId;
    ReceiverId = sender;
    const double sendTime = SendTime;
    SendTime = RequestSendTime;
    RequestSendTime = sendTime;
    const std::uint64_t senderParams = SenderParams;
    SenderParams = ReceiverParams;
    ReceiverParams = senderParams;
}

std::string CommandQueueBaseName(const std::string& managerName) { return managerName + "-ComandMessages"; }

std::string CommandChannelName(const std::string& baseName, int id) {
    return baseName + "(" + std::to_string(id) + ")";
}

std::string ParamSegmentName(const std::string& channelName) { return channelName + "-MC"; }

CommandMessage MakeWakeMessage(double sendTime) {
    CommandMessage message;
    message.MessageType = RequestMessage;
    message.CommandName = WakeMessageName;
    message.SendTime = sendTime;
    return message;
}

}  // namespace Interprocess
}  // namespace kel
