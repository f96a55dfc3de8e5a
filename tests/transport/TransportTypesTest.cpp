// Result codes, the command interface, SimpleString and the command message layout and names.
#include "Common/CommonTypes/SimpleString.h"
#include "Common/InterprocessTools/InterprocessCommandMessage.h"
#include "Common/InterprocessTools/InterprocessCommandTypes.h"
#include "KelTestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>

namespace {

using namespace kel::Interprocess;
using kel::test::TempDirTest;

// A packed 64-bit field as a plain value: gtest binds references to its arguments, and a reference to a
// misaligned packed field is undefined.
template <class T>
T V(T value) {
    // The argument was already copied into an aligned parameter, so the matcher binds its
    // reference to the returned temporary and not to the field inside the packed message.
    return value;
}

// After NoValue (0), each code is a single bit, from Success at 1 up to UnknownError at 131072 (2
// to the 17th). The number is also part of a message's ReturnType, so a renumbered code would mean
// something else to a peer.
TEST(CommandReturnTypeTest, EveryCodeHasItsNumberAndName) {
    const struct {
        CommandReturnType::Value value;
        std::int32_t number;
        const char* text;
    } table[] = {
        {CommandReturnType::NoValue, 0, "NoValue"},
        {CommandReturnType::Success, 1, "Success"},
        {CommandReturnType::Timeout, 2, "Timeout"},
        {CommandReturnType::UploadChannelFull, 4, "UploadChannelFull"},
        {CommandReturnType::UnknownCommand, 8, "UnknownCommand"},
        {CommandReturnType::CommandHasNoBody, 16, "CommandHasNoBody"},
        {CommandReturnType::CommandManagerNotRegistered, 32, "CommandManagerNotRegistered"},
        {CommandReturnType::UncompatibleParamSize, 64, "UncompatibleParamSize"},
        {CommandReturnType::ParamsNotAllocated, 128, "ParamsNotAllocated"},
        {CommandReturnType::ParamsCopyFailed, 256, "ParamsCopyFailed"},
        {CommandReturnType::UnsupportedVersion, 512, "UnsupportedVersion"},
        {CommandReturnType::CommandExecutionFailed, 1024, "CommandExecutionFailed"},
        {CommandReturnType::NoOutputChannel, 2048, "NoOutputChannel"},
        {CommandReturnType::MultipleOutputChannels, 4096, "MultipleOutputChannels"},
        {CommandReturnType::BroadcastError, 8192, "BroadcastError"},
        {CommandReturnType::CommandIgnored, 16384, "CommandIgnored"},
        {CommandReturnType::ProcessingPipeFull, 32768, "ProcessingPipeFull"},
        {CommandReturnType::ReceiverProcessNotExisting, 65536, "ReceiverProcessNotExisting"},
        {CommandReturnType::UnknownError, 131072, "UnknownError"},
    };
    for (const auto& row : table) {
        const CommandReturnType status(row.value);
        // The cast goes through Value first because the class also converts to bool, which would
        // turn every code into 0 or 1 and lose the number.
        EXPECT_EQ(static_cast<std::int32_t>(static_cast<CommandReturnType::Value>(status)), row.number) << row.text;
        EXPECT_EQ(static_cast<std::string>(status), row.text);
        EXPECT_EQ(static_cast<bool>(status), row.value == CommandReturnType::Success) << row.text;
    }
}

// A return statement copy-initializes its result, so this form needs the implicit conversion; an
// explicit one would not be considered here.
bool ReturnedAsBool(const CommandReturnType& status) { return status; }
// Passing a status as this argument is copy-initialization too, the same case as a return but on
// the caller's side.
bool TakenAsBool(bool ok) { return ok; }

// Every way a caller turns a status into a bool gives true for Success alone: with an explicit bool conversion
// the copy forms went through the status's number and read every failure as true.
TEST(CommandReturnTypeTest, EveryFormOfBoolConversionIsTrueOnlyForSuccess) {
    // The last value, 3, belongs to no code but has the bits of both Success (1) and Timeout (2)
    // set. A conversion that tested the Success bit instead of equality would wrongly give true
    // for it.
    const CommandReturnType::Value values[] = {CommandReturnType::NoValue,
                                               CommandReturnType::Success,
                                               CommandReturnType::Timeout,
                                               CommandReturnType::ReceiverProcessNotExisting,
                                               CommandReturnType::UnknownError,
                                               static_cast<CommandReturnType::Value>(3)};
    for (const auto value : values) {
        const CommandReturnType status(value);
        const bool expected = value == CommandReturnType::Success;
        // Copy-initialization and the plain assignment below use only implicit conversions. The
        // direct, if, conditional, && and ! forms would accept an explicit one as well.
        const bool copied = status;
        const bool direct(status);
        // Starts as the opposite of the expected result, so the check passes only if the
        // assignment really changed it.
        bool assigned = !expected;
        assigned = status;
        bool tested = false;
        if (status) tested = true;
        const bool conditional = status ? true : false;
        const bool combined = status && true;
        EXPECT_EQ(copied, expected) << status.ToString();
        EXPECT_EQ(direct, expected) << status.ToString();
        EXPECT_EQ(assigned, expected) << status.ToString();
        EXPECT_EQ(ReturnedAsBool(status), expected) << status.ToString();
        EXPECT_EQ(TakenAsBool(status), expected) << status.ToString();
        EXPECT_EQ(tested, expected) << status.ToString();
        EXPECT_EQ(!status, !expected) << status.ToString();
        EXPECT_EQ(conditional, expected) << status.ToString();
        EXPECT_EQ(combined, expected) << status.ToString();
    }
    // The number stays reachable for comparisons with the codes.
    const CommandReturnType timedOut(CommandReturnType::Timeout);
    // Compared as a bool, Timeout would be 0 against 2 and this check would fail, so it shows that
    // the comparison uses the number.
    EXPECT_TRUE(timedOut == CommandReturnType::Timeout);
    EXPECT_TRUE(timedOut != CommandReturnType::Success);
}

TEST(CommandReturnTypeTest, DefaultUnknownAndAssignment) {
    const CommandReturnType fresh;
    EXPECT_FALSE(fresh);
    EXPECT_EQ(static_cast<std::string>(fresh), "NoValue");

    // An unknown number from a peer is carried as it is: false and "".
    const CommandReturnType unknown(static_cast<CommandReturnType::Value>(3));
    EXPECT_FALSE(unknown);
    EXPECT_EQ(static_cast<std::string>(unknown), "");
    EXPECT_EQ(static_cast<int>(static_cast<CommandReturnType::Value>(unknown)), 3);

    CommandReturnType status;
    // The assignment expression tests true although the code just stored is a failure, for which
    // the status itself would test false. It therefore can't stand in for a check of the status.
    EXPECT_TRUE(status = CommandReturnType::ReceiverProcessNotExisting);
    EXPECT_EQ(static_cast<int>(static_cast<CommandReturnType::Value>(status)), 65536);
}

// The smallest concrete command: both overrides return fixed values, and the test below exercises
// only what the base class supplies.
class TestCommand : public CommandInterface {
public:
    std::uint64_t GetInternalOperatingParamsSize() const override { return 0; }
    bool CallFromPtr(void*, void*, char*&, int&) override { return false; }
};

TEST(CommandInterfaceTest, DefaultsAndNameLimit) {
    TestCommand command;
    EXPECT_EQ(command.GetName(), "");
    EXPECT_TRUE(command.GetTimeout() == OperationTimeout::Default);
    EXPECT_EQ(static_cast<long long>(command.GetTimeout()), -2);
    EXPECT_EQ(static_cast<CommandReturnType::Value>(command.GetLastStatus()), CommandReturnType::NoValue);
    // A command that was never given a manager reports an expired one, so callers can use the same
    // check for "none set" and "already gone".
    EXPECT_TRUE(command.GetManager().expired());

    // A name that is too long is cut without an error: of 200 characters the first 128 stay.
    // Assigning such a text directly to a SimpleString<128> ends the process instead.
    const std::string longName(200, 'n');
    command.SetName(longName);
    EXPECT_EQ(command.GetName(), longName.substr(0, 128));
    // Default is stored as its marker value -2 and isn't replaced by a concrete duration when set.
    command.SetTimeout(OperationTimeout::Default);
    EXPECT_EQ(static_cast<long long>(command.GetTimeout()), -2);
}

TEST(SimpleStringTest, StoresUpToCapacityWithTerminator) {
    kel::SimpleString<128> text;
    text = std::string(128, 'a');
    // The capacity excludes the terminator: 128 characters fill indexes 0 to 127, and the array
    // has one more element, index 128, for the 0 byte.
    EXPECT_EQ(text.Length, 128);
    EXPECT_EQ(text.Text[127], 'a');
    EXPECT_EQ(text.Text[128], '\0');

    text = "";
    EXPECT_EQ(text.Length, 0);
    EXPECT_EQ(text.Text[0], '\0');

    // A 0 byte inside is copied and counted; readers stop at it.
    text = std::string("ab\0cd", 5);
    EXPECT_EQ(text.Length, 5);
    // Six bytes are compared, the five counted ones and the terminator written after them.
    EXPECT_EQ(std::memcmp(text.Text, "ab\0cd", 6), 0);
    EXPECT_EQ(text.CString(), "ab");

    // A record from a peer without any 0 byte is read without running past it.
    kel::SimpleString<64> unterminated;
    // Overwrites all 65 bytes, including the one reserved for the terminator, so no 0 byte is left
    // to stop a reader.
    std::memset(unterminated.Text, 'z', sizeof(unterminated.Text));
    EXPECT_EQ(unterminated.CString(), std::string(65, 'z'));
}

// GoogleTest runs suites whose names end in DeathTest before the others, so the child process is
// started before other suites have run in this process.
class SimpleStringDeathTest : public TempDirTest {};

TEST_F(SimpleStringDeathTest, TextLongerThanCapacityEndsTheProcessWithTheReport) {
    // The failing assignment ends its process, so it runs in a child. The text is one character
    // over the capacity, and the return is reached only if the assignment accepts it.
    const auto result = kel::test::RunInChild([] {
        kel::SimpleString<128> text;
        text = std::string(129, 'x');
        return 0;
    });
    ASSERT_FALSE(result.timedOut);
    EXPECT_TRUE(result.signaled);
    EXPECT_EQ(result.signal, SIGABRT);
    // The wording is matched letter for letter, so any change to the report's text has to be made
    // here too.
    EXPECT_NE(result.output.find("Exception: String lenght exceeds 128\n"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("File: Common/CommonTypes/SimpleString"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("Function: operator="), std::string::npos) << result.output;
}

TEST(CommandMessageTest, DefaultsAndZeroFill) {
    const CommandMessage message;
    // Looking at the object through unsigned char is allowed for any type and also shows bytes
    // that no field check would cover.
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&message);
    EXPECT_EQ(V(message.Version), 1.0);
    EXPECT_EQ(message.MessageType, 0);
    EXPECT_EQ(static_cast<CommandReturnType::Value>(message.ReturnType), CommandReturnType::NoValue);
    EXPECT_EQ(message.SenderId, -1);
    EXPECT_EQ(message.ReceiverId, -1);
    EXPECT_EQ(V(message.SendTime), -1.0);
    EXPECT_EQ(V(message.RequestSendTime), -1.0);
    EXPECT_FALSE(message.HasParamsInMessage());
    // No stale bytes: the name fields beyond their text and the whole in-message area are zero.
    for (std::size_t i = 40; i < 172; ++i) ASSERT_EQ(bytes[i], 0) << i;
    for (std::size_t i = 220; i < 1032; ++i) ASSERT_EQ(bytes[i], 0) << i;
}

// Reads a little-endian value at a byte offset of the message image.
template <class T>
T At(const CommandMessage& message, std::size_t offset) {
    T value;
    // memcpy works at any alignment, which the packed layout needs: the double at offset 204, for
    // instance, isn't on a multiple of 8.
    std::memcpy(&value, reinterpret_cast<const char*>(&message) + offset, sizeof(T));
    return value;
}

TEST(CommandMessageTest, FieldsLandAtTheirByteOffsets) {
    CommandMessage message = MakeWakeMessage(12.5);
    message.WaitingSlot = 7;
    message.SenderParams = 0x1122334455667788ull;
    message.RequestSendTime = 99.25;
    message.SetParamsInMessage(true);
    // The first and last bytes of the in-message area are marked to pin both ends: it starts at
    // 293, right after the flag at 292, and index 738 lands on 293 + 738 = 1031, the message's
    // last byte.
    message.InMessageParams[0] = 0xAB;
    message.InMessageParams[738] = 0xCD;
    EXPECT_EQ(At<std::uint64_t>(message, 20), 7u);
    // The name's length comes before its text: 9 for "WakeDummy", whose characters fill bytes 40
    // to 48, with the terminator at 49.
    EXPECT_EQ(At<std::int32_t>(message, 36), 9);
    EXPECT_EQ(std::memcmp(reinterpret_cast<const char*>(&message) + 40, "WakeDummy", 9), 0);
    EXPECT_EQ(At<char>(message, 49), '\0');
    EXPECT_EQ(At<std::uint64_t>(message, 172), 0x1122334455667788ull);
    EXPECT_EQ(At<double>(message, 204), 12.5);
    EXPECT_EQ(At<double>(message, 212), 99.25);
    EXPECT_EQ(At<std::uint8_t>(message, 292), 1);
    EXPECT_EQ(At<std::uint8_t>(message, 293), 0xAB);
    EXPECT_EQ(At<std::uint8_t>(message, 1031), 0xCD);
    EXPECT_EQ(message.SenderId, -1);
    EXPECT_EQ(message.ReceiverId, -1);
    EXPECT_EQ(message.GetCommandName(), "WakeDummy");
}

TEST(CommandMessageTest, AnyNonZeroFlagByteMeansInMessage) {
    CommandMessage message;
    // Written as a raw byte because SetParamsInMessage takes a bool and can't produce 0x7F. A
    // reader that compared the flag with 1 would miss it.
    reinterpret_cast<unsigned char*>(&message)[292] = 0x7F;  // what a peer might send
    EXPECT_TRUE(message.HasParamsInMessage());
}

TEST(CommandMessageTest, AnswerInPlaceExchangesThePairsAndKeepsTheKeys) {
    CommandMessage request;
    request.CommandName = "GetDevices";
    request.WaitingSlot = 4;
    request.SenderId = 4242;
    request.ReceiverId = 0;
    // The many decimals make a loss of precision visible, for example if the time passed through a
    // float on its way into the answer.
    request.SendTime = 1234.000123456789;
    request.SenderParams = 0x1000;
    request.ReceiverParams = 0x2000;
    request.FixedParamsSize = 39;

    // The answer is made from a copy, so the request keeps its original send time for the
    // comparison at the end.
    CommandMessage answer = request;
    answer.TurnIntoAnswer(CommandReturnType::Success);
    EXPECT_EQ(answer.MessageType, 1);
    EXPECT_TRUE(answer.ReturnType);
    EXPECT_EQ(answer.SenderId, 0);
    EXPECT_EQ(answer.ReceiverId, 4242);
    // The block addresses change places together with the ids, so each address still belongs to
    // the process named beside it: 0x1000 stays with 4242 and 0x2000 with 0.
    EXPECT_EQ(V(answer.SenderParams), 0x2000u);
    EXPECT_EQ(V(answer.ReceiverParams), 0x1000u);
    // The waiting slot isn't exchanged: it is still the number the requester put in, 4, so the
    // answer can be matched to the waiting call.
    EXPECT_EQ(V(answer.WaitingSlot), 4u);
    EXPECT_EQ(V(answer.FixedParamsSize), 39u);
    EXPECT_EQ(answer.GetCommandName(), "GetDevices");
    // The request's send time moves into the answer's RequestSendTime. Both are copied out of the
    // packed messages first, then compared bit for bit.
    const double requestSendTime = answer.RequestSendTime, sendTime = request.SendTime;
    EXPECT_EQ(std::memcmp(&requestSendTime, &sendTime, sizeof(double)), 0);
}

TEST(TransportNamesTest, QueueChannelAndSegmentNames) {
    const std::string base = CommandQueueBaseName("TavikFC");
    // Processes find each other's shared objects by these names, so the spelling is part of the
    // protocol and both sides must build exactly the same text.
    EXPECT_EQ(base, "TavikFC-ComandMessages");
    EXPECT_EQ(CommandChannelName(base, 0), "TavikFC-ComandMessages(0)");
    EXPECT_EQ(CommandChannelName(base, 4242), "TavikFC-ComandMessages(4242)");
    // The names build on each other: base, then the receiver's id in parentheses, then the suffix,
    // which gives each channel a parameter segment of its own.
    EXPECT_EQ(ParamSegmentName(CommandChannelName(base, 4242)), "TavikFC-ComandMessages(4242)-MC");
}

}  // namespace
