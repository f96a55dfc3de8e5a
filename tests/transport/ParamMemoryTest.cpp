// Parameter memory: where a call's block lives and that every block goes back exactly once to whoever allocated
// it. Both sides of the parameter segment live in this process here; the cross-process paths are covered by the
// queue tests.
#include "Common/InterprocessTools/InterprocessCommandParamMemory.h"
#include "Common/InterprocessTools/InterprocessMemCopy.h"
#include "KelTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace kel::Interprocess;

// Two MemCopy objects under one name act as the two sides, so a test can ask one side's table
// about a block the other side requested.
class ParamMemoryTest : public kel::test::IpcTest {
protected:
    ParamMemoryTest() : IpcTest("KelPm") {}
    void SetUp() override {
        IpcTest::SetUp();
        local_ = std::make_shared<MemCopy>(name_ + "-MC", 2048, OperationTimeout(2000), false);
        peer_ = std::make_shared<MemCopy>(name_ + "-MC", 2048, OperationTimeout(2000), false);
        ASSERT_TRUE(local_->isInitiated());
        ASSERT_TRUE(peer_->isInitiated());
    }
    void TearDown() override {
        // Both sides are let go before the base class removes the shared entries carrying this
        // prefix.
        peer_.reset();
        local_.reset();
        IpcTest::TearDown();
    }

    // Bound during construction, before IpcTest::SetUp assigns the name, so it has to be a
    // reference: a copy made here would hold the value from before.
    const std::string& name_ = IpcName();
    std::shared_ptr<MemCopy> local_;  // this process's side: its requests are served by peer_
    std::shared_ptr<MemCopy> peer_;
};

// Both copies report success with nothing to move, so a call without parameters needs no special
// case. A null data pointer does not mean that the message is missing.
TEST_F(ParamMemoryTest, EmptyBlockTravelsInAMessageWithoutPointer) {
    CommandParamMemoryInMessage memory(local_, 0, 0, nullptr);
    EXPECT_EQ(memory.GetLocalDataPtr(), nullptr);
    EXPECT_EQ(memory.GetSize(), 0u);
    EXPECT_TRUE(memory.CopyDataLocalToRemote());
    EXPECT_TRUE(memory.CopyDataRemoteToLocal());
    const auto message = memory.GetCommandMessageBody();
    ASSERT_TRUE(message);
    EXPECT_TRUE(message->HasParamsInMessage());
}

// The limit applies to the sum of the fixed and dynamic sizes: 39 + 700 = 739 fits, while 39 + 701
// = 740 does not.
TEST_F(ParamMemoryTest, BlockOf739IsInTheMessageAndLargerOnesAreNot) {
    CommandParamMemoryInMessage inMessage(local_, 39, 700, nullptr);
    ASSERT_EQ(inMessage.GetSize(), 739u);
    EXPECT_EQ(inMessage.GetLocalDataPtr(),
              reinterpret_cast<char*>(inMessage.GetCommandMessageBody()->InMessageParams));
    // Parameters inside the message travel with it, so no block exists on the other side.
    EXPECT_EQ(inMessage.GetRemoteDataPtr(), nullptr);

    // Asked for more than the message holds, the in-message kind gives an empty memory instead of overrunning.
    CommandParamMemoryInMessage tooLarge(local_, 39, 701, nullptr);
    EXPECT_EQ(tooLarge.GetSize(), 0u);
    EXPECT_EQ(tooLarge.GetLocalDataPtr(), nullptr);
}

// Since the peer lives in this process, the remote pointer can be read directly and compared with
// the local mirror.
TEST_F(ParamMemoryTest, RemoteBlockIsZeroFilledMirroredAndGivenBackOnce) {
    void* remote = nullptr;
    {
        // 40 + 700 = 740 bytes, one more than the in-message kind accepts.
        CommandParamMemoryRemote memory(local_, 40, 700);
        ASSERT_EQ(memory.GetSize(), 740u);
        remote = memory.GetRemoteDataPtr();
        ASSERT_NE(remote, nullptr);
        EXPECT_EQ(peer_->GetLocalAllocatedMemorySize(remote), 740u);
        const std::vector<char> zeros(740, 0);
        EXPECT_EQ(std::memcmp(memory.GetLocalDataPtr(), zeros.data(), 740), 0);
        EXPECT_FALSE(memory.GetCommandMessageBody()->HasParamsInMessage());

        // The values wrap at 256, so the last byte, index 739, holds 739 - 512 = 227. The check
        // below applies the same cast, which makes it independent of whether char is signed.
        for (int i = 0; i < 740; ++i) memory.GetLocalDataPtr()[i] = static_cast<char>(i);
        ASSERT_TRUE(memory.CopyDataLocalToRemote());
        EXPECT_EQ(std::memcmp(remote, memory.GetLocalDataPtr(), 740), 0);
        // Wiping the mirror first means the check after the copy can pass only if the bytes really
        // came back from the remote block.
        std::memset(memory.GetLocalDataPtr(), 0, 740);
        ASSERT_TRUE(memory.CopyDataRemoteToLocal());
        EXPECT_EQ(memory.GetLocalDataPtr()[739], static_cast<char>(739));

        memory.Free();
        EXPECT_EQ(peer_->GetLocalAllocatedMemorySize(remote), 0u);
        EXPECT_EQ(memory.GetSize(), 0u);
        memory.Free();  // the second call finds nothing
    }
    // The destructor has run after two calls of Free. The old pointer serves only as a key for the
    // lookup here and is not dereferenced.
    EXPECT_EQ(peer_->GetLocalAllocatedMemorySize(remote), 0u);
}

TEST_F(ParamMemoryTest, PeerThatCannotAllocateLeavesAnEmptyMemory) {
    // No second MemCopy is opened under this name, so nobody serves the allocation request. The
    // 100 ms limit keeps the wait for it short. The object still counts as initiated without a
    // peer.
    auto alone = std::make_shared<MemCopy>(name_ + "-alone-MC", 2048, OperationTimeout(100), false);
    ASSERT_TRUE(alone->isInitiated());
    CommandParamMemoryRemote memory(alone, 100, 700);
    EXPECT_EQ(memory.GetSize(), 0u);
    EXPECT_EQ(memory.GetLocalDataPtr(), nullptr);
    EXPECT_EQ(memory.GetRemoteDataPtr(), nullptr);
    // A copy of an empty memory may report success, as in the first test; what must not happen is
    // success together with a nonzero size.
    EXPECT_FALSE(memory.CopyDataLocalToRemote() && memory.GetSize() != 0);
}

TEST_F(ParamMemoryTest, AnswerInTheMessageReleasesTheRemoteRequestBlock) {
    CommandParamMemoryRemote memory(local_, 20, 780);
    void* remote = memory.GetRemoteDataPtr();
    ASSERT_NE(remote, nullptr);
    // The answer starts as a copy of the request's message and then gets its own sizes: 20 bytes
    // in all, against the request's 20 + 780 = 800.
    CommandMessage answer = *memory.GetCommandMessageBody();
    answer.TurnIntoAnswer(CommandReturnType::Success);
    answer.SetParamsInMessage(true);
    answer.FixedParamsSize = 20;
    answer.DynamicParamsSize = 0;
    // Writes 100 to 119, so the last byte checked below is 100 + 19 = 119.
    for (int i = 0; i < 20; ++i) answer.InMessageParams[i] = static_cast<unsigned char>(100 + i);

    memory.AdoptAnswerInMessage(answer);
    EXPECT_EQ(peer_->GetLocalAllocatedMemorySize(remote), 0u);
    EXPECT_EQ(memory.GetSize(), 20u);
    // The data pointer leads into the memory's own message, not into the local variable answer, so
    // the adopted bytes do not depend on that variable's lifetime.
    EXPECT_EQ(memory.GetLocalDataPtr(), reinterpret_cast<char*>(memory.GetCommandMessageBody()->InMessageParams));
    EXPECT_EQ(memory.GetLocalDataPtr()[19], static_cast<char>(119));
    memory.Free();  // must not hand byte 293 of the message to the C allocator (AddressSanitizer would object)
}

TEST_F(ParamMemoryTest, AnswerBlockAllocatedHereGoesBackToTheServiceTable) {
    // The peer allocates the answer block in this process; it lands in local_'s table.
    void* block = peer_->Allocate(900, OperationTimeout::Default, 0);
    ASSERT_NE(block, nullptr);
    ASSERT_EQ(local_->GetLocalAllocatedMemorySize(block), 900u);
    {
        // Starts as a small in-message request without a remote block, so the adopted block is the
        // only one to give back.
        CommandParamMemoryInMessage memory(local_, 8, 0, nullptr);
        CommandMessage answer = *memory.GetCommandMessageBody();
        answer.SetParamsInMessage(false);
        answer.FixedParamsSize = 8;
        // 8 + 892 = 900, the size the block was allocated with.
        answer.DynamicParamsSize = 892;
        // The block is adopted without copying, as the pointer comparison shows, and ownership
        // passes to the memory. The test must not free it as well: leaving the scope returns it to
        // local_'s table.
        memory.AdoptAnswerBlock(answer, static_cast<char*>(block));
        EXPECT_EQ(memory.GetLocalDataPtr(), block);
        EXPECT_EQ(memory.GetSize(), 900u);
        EXPECT_FALSE(memory.GetCommandMessageBody()->HasParamsInMessage());
    }
    EXPECT_EQ(local_->GetLocalAllocatedMemorySize(block), 0u);
}

TEST_F(ParamMemoryTest, ActualizeNeedsAMessage) {
    CommandParamMemoryRemote memory(local_, 0, 0);  // empty: no message made yet
    EXPECT_EQ(memory.GetSize(), 0u);
    CommandMessage other;
    other.CommandName = "Other";
    // The refusal has to be observed before the message body is asked for. Afterwards a message
    // exists, and the same call succeeds and takes over the other command's name.
    EXPECT_FALSE(memory.ActualizeMessageContent(other));
    ASSERT_TRUE(memory.GetCommandMessageBody());
    EXPECT_TRUE(memory.ActualizeMessageContent(other));
    EXPECT_EQ(memory.GetCommandMessageBody()->GetCommandName(), "Other");
}

}  // namespace
