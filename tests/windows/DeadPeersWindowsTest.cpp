// The Windows emulator and clients of TavikApi.dll that die: a device whose client was killed while it fetched
// frames is released and serves the next client. The emulator is the one beside this program; the clients are this
// program in a role. (Clients of a stopped emulator: stopped-emulator.sh.)
#include "NewTavikAPI/TavikFactory.h"
#include "NoHang.h"
#include "KelTestSupport.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

namespace {

using namespace kel::api;
using namespace std::chrono_literals;

const std::string DeviceId = "1711-0001";

void Say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Connects to the device, acquires in free run and fetches frames until it is killed (or for a minute), saying
// "fetching" once frames come.
KEL_TEST_ROLE(win_fetching_client) {
    TavikFactory factory;
    PTavik device = factory.CreateAndConnect(DeviceId, TavikTimeout(10000));
    if (!device || !device->StartAcquisition()) return 2;
    const auto end = std::chrono::steady_clock::now() + 60s;
    bool said = false;
    while (std::chrono::steady_clock::now() < end) {
        if (device->GetFrame(TavikTimeout(1000)) && !said) {
            Say("fetching");
            said = true;
        }
    }
    return 0;
}

std::string FolderOfThisProgram() {
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string folder(path);
    return folder.substr(0, folder.find_last_of("\\/") + 1);
}

class EmulatorWithDeadClients : public kel::test::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        emulator = kel::test::PeerProcess::Program(FolderOfThisProgram() + "tavik-control-emulator.exe",
                                                   {"--device", "TavikScanner:" + DeviceId, "--fps", "20"});
        ASSERT_TRUE(emulator);
        ASSERT_TRUE(emulator->WaitForOutput("READY", 60s)) << emulator->Output();
    }
    void TearDown() override {
        if (emulator) {
            emulator->WriteInput("quit\n");
            emulator->CloseInput();
            const kel::test::ChildResult ended = emulator->Wait(30s);
            EXPECT_FALSE(ended.timedOut) << emulator->Output();
        }
        TempDirTest::TearDown();
    }

    // A client's connect, watched: one that hangs ends the test program.
    static bool Connects(int limitMs) {
        bool connected = false;
        kel::test::ReturnsWithin(kel::test::NoHang, [&] {
            TavikFactory factory;
            PTavik device = factory.CreateAndConnect(DeviceId, TavikTimeout(limitMs));
            connected = device && device->isConnected();
            if (device) device->Disconnect();
        }, "a client's CreateAndConnect");
        return connected;
    }

    std::unique_ptr<kel::test::PeerProcess> emulator;
};

TEST_F(EmulatorWithDeadClients, DeviceOfAClientKilledWhileFetchingServesTheNextClient) {
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        kel::test::PeerProcess client("win_fetching_client");
        ASSERT_TRUE(client.WaitForOutput("fetching", 60s)) << client.Output() << emulator->Output();
        client.Kill();
        EXPECT_TRUE(Connects(10000)) << emulator->Output();
        // The names of the killed client's own channel, which it would have removed itself, go with the round.
        kel::test::IpcCleanup("TavikCM(" + DeviceId + ")-ComandMessages(" + std::to_string(client.Pid()) + ")");
    }
}

}  // namespace
