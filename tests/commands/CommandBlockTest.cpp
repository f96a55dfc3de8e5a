// Typed commands without a peer: fixed sizes of signatures, and the serving side's answer blocks.
#include "CommandTestRecords.h"
#include "Common/InterprocessTools/InterprocessCommand.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using namespace kel::Interprocess;
using kel::test::RecordV0;

// Plain structs travel as their raw bytes, so each adds its sizeof to the fixed part: 16 here, 20
// for FiveInts.
struct Plain16 {
    char Bytes[16];
};
struct FiveInts {
    std::int32_t Values[5];
};

// The fixed size is the result's size plus that of each argument, const or not. RecordV0 takes 38
// bytes, so bool(RecordV0&) gives 1 + 38 = 39 and int(RecordV0&) gives 4 + 38 = 42.
TEST(TypedCommand, FixedSizesOfSignatures) {
    EXPECT_EQ(Command<void()>::FixedSize, 0u);
    EXPECT_EQ(Command<bool()>::FixedSize, 1u);
    EXPECT_EQ(Command<void(int)>::FixedSize, 4u);
    EXPECT_EQ(Command<bool(RecordV0&)>::FixedSize, 39u);
    EXPECT_EQ(Command<int(RecordV0&)>::FixedSize, 42u);
    EXPECT_EQ(Command<void(const RecordV0&)>::FixedSize, 38u);
    EXPECT_EQ((Command<bool(RecordV0&, RecordV0&, RecordV0&)>::FixedSize), 115u);
    EXPECT_EQ((Command<bool(Plain16&, int)>::FixedSize), 21u);
    // The fields are packed without padding: 1 + 16 + 1 + 4 = 22, where an aligned struct would
    // need 24.
    EXPECT_EQ((Command<bool(Plain16&, bool, int)>::FixedSize), 22u);
    EXPECT_EQ((Command<bool(Plain16&, Plain16&, int)>::FixedSize), 37u);
    // Pointers of either kind take 8 bytes, references the size of their target: 8 (result) + 4 +
    // 20 + 8 + 4 + 8 + 8 = 60.
    EXPECT_EQ((Command<double(int&, FiveInts&, int*, const int&, const std::shared_ptr<int>&,
                              std::shared_ptr<int>)>::FixedSize),
              60u);
    Command<bool(RecordV0&)> command;
    EXPECT_EQ(command.GetInternalOperatingParamsSize(), 39u);
}

TEST(TypedCommand, WithoutBodyCallFromPtrTouchesNothing) {
    Command<bool()> command;
    char sentinel = 0;
    // Both outputs start at recognisable values, so a write by the refused call would show.
    char* out = &sentinel;
    int outSize = -7;
    unsigned char block[2] = {0, 0};
    EXPECT_FALSE(command.CallFromPtr(block, block + 1, out, outSize));
    EXPECT_EQ(out, &sentinel);
    EXPECT_EQ(outSize, -7);
}

// Without arguments the answer is one byte longer than FixedSize (void() 1, bool() 2); void(int)
// answers with exactly its 4 bytes.
TEST(TypedCommand, AnswersOfPlainSignatures) {
    Command<void()> ping;
    ping.Body = [] {};
    char* out = nullptr;
    int outSize = 0;
    ASSERT_TRUE(ping.CallFromPtr(nullptr, nullptr, out, outSize));
    EXPECT_EQ(outSize, 1) << "void() answers one byte";
    // The answer block is allocated with malloc and belongs to the caller, who frees it after each
    // successful call.
    std::free(out);

    Command<bool()> flag;
    flag.Body = [] { return true; };
    // A nonzero filler in the result's place: the 1 checked below must come from the body, not
    // from the request.
    unsigned char request[1] = {0xEE};
    ASSERT_TRUE(flag.CallFromPtr(request, request + 1, out, outSize));
    ASSERT_EQ(outSize, 2);
    EXPECT_EQ(out[0], 1);
    std::free(out);

    Command<void(int)> disconnect;
    int received = 0;
    disconnect.Body = [&](int id) { received = id; };
    const int id = 4242;
    unsigned char idBlock[4];
    std::memcpy(idBlock, &id, 4);
    ASSERT_TRUE(disconnect.CallFromPtr(idBlock, idBlock + 4, out, outSize));
    ASSERT_EQ(outSize, 4);
    EXPECT_EQ(received, 4242);
    EXPECT_EQ(std::memcmp(out, idBlock, 4), 0);
    std::free(out);
}

TEST(TypedCommand, SharedPointerWritesShowInTheAnswerAndByValueIntsDoNot) {
    Command<int(int, int&, std::shared_ptr<int>)> command;
    command.Body = [](int value, int& reference, std::shared_ptr<int> pointer) {
        reference = value * 2;
        *pointer += 1;
        // Changes only the body's own copy; the answer must still carry 21.
        value = -1;
        return 5;
    };
    // Block at an odd address, as in a message (offset 293): the server must not read it in place.
    std::vector<unsigned char> storage(1 + 4 + 4 + 4 + 8 + 4);
    // Offsets from block: 0 result, 4 value, 8 reference, 12 the pointee's 8-byte offset (zero
    // from the vector), 20 the pointee, which alone forms the dynamic part.
    unsigned char* block = storage.data() + 1;
    const int value = 21, reference = 0, pointee = 9;
    std::memcpy(block + 4, &value, 4);
    std::memcpy(block + 8, &reference, 4);
    std::memcpy(block + 20, &pointee, 4);
    ServableCommand::RequestBlock request;
    request.FixedParams = block;
    request.DynamicParams = block + 20;
    request.DynamicSize = 4;
    char* out = nullptr;
    int outSize = 0;
    ASSERT_EQ(static_cast<CommandReturnType::Value>(command.ServeRequest(request, out, outSize)),
              CommandReturnType::Success);
    // The answer has the request's layout: 4 + 4 + 4 + 8 = 20 fixed bytes, then the 4-byte
    // pointee.
    ASSERT_EQ(outSize, 24);
    int field = 0;
    std::memcpy(&field, out, 4);
    EXPECT_EQ(field, 5);
    std::memcpy(&field, out + 4, 4);
    EXPECT_EQ(field, 21) << "a by-value int comes back as it was sent";
    std::memcpy(&field, out + 8, 4);
    EXPECT_EQ(field, 42) << "a reference comes back changed";
    // Starts at 99 so that the expected 0 can only come from the answer.
    std::uint64_t offset = 99;
    std::memcpy(&offset, out + 12, 8);
    EXPECT_EQ(offset, 0u) << "the pointee's offset in the answer's dynamic part";
    std::memcpy(&field, out + 20, 4);
    EXPECT_EQ(field, 10);
    std::free(out);

    // A dynamic size that does not match the pointees is refused; the body does not run.
    request.DynamicSize = 3;
    // The one pointee needs 4 bytes, so 3 is one short.
    EXPECT_EQ(static_cast<CommandReturnType::Value>(command.ServeRequest(request, out, outSize)),
              CommandReturnType::ParamsCopyFailed);
}

}  // namespace
