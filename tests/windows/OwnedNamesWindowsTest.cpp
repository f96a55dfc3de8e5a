// Names of shared objects are gone once the objects that own them are destroyed. On Windows a name that stays
// (Boost's removal failing, or a handle of this process still holding the file) blocks the next creator of that
// name until the next boot.
#include "Common/InterprocessTools/InterprocessMemCopy.h"
#include "NewTavikAPI/internal/TavikCommunicationDataBuffer.h"
#include "KelTestSupport.h"

#include <gtest/gtest.h>

namespace {

class NamesOfOwnedObjects : public kel::test::IpcTest {
protected:
    NamesOfOwnedObjects() : IpcTest("kwno") {}
};

TEST_F(NamesOfOwnedObjects, ChannelBufferCreatorRemovesItsName) {
    const kel::test::IpcCleanup entries(IpcName());
    {
        kel::api::CommunicationDataBuffer writer(IpcName() + "-DepthMapBuffer", true, 64, 2, false);
        ASSERT_TRUE(writer.isOpen());
        EXPECT_EQ(entries.Entries().size(), 1u);
    }
    const auto left = entries.Entries();
    EXPECT_TRUE(left.empty()) << left.front();
}

TEST_F(NamesOfOwnedObjects, MemCopyAloneRemovesItsNames) {
    const kel::test::IpcCleanup entries(IpcName());
    {
        kel::Interprocess::MemCopy memory(IpcName(), 4096, kel::Interprocess::OperationTimeout(5000), false);
        ASSERT_TRUE(memory.isInitiated());
        EXPECT_FALSE(entries.Entries().empty());
    }
    const auto left = entries.Entries();
    EXPECT_TRUE(left.empty()) << left.front();
}

}  // namespace
