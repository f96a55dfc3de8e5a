// Shared by the device API tests: the fixture that removes the fixed-name interprocess objects of the factory and
// device channels before and after each test, and small helpers.
#pragma once

#include "KelTestSupport.h"

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace kel {
namespace test {

// Every test runs in its own working directory; "TavikFC", "TavikCM(...)" and the frame buffers are fixed names,
// so these tests hold the ctest lock tavik_fc and the lock of the shared-memory names (FixedNamesLock), and clean those names up.
class DeviceApiTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        fixedNamesLock_ = std::make_unique<FixedNamesLock>();
        for (const char* prefix : {"TavikFC", "TavikCM(", "Tavik-DataBufferManager("})
            cleanups_.push_back(std::make_unique<IpcCleanup>(prefix));
    }
    void TearDown() override {
        cleanups_.clear();
        fixedNamesLock_.reset();
        TempDirTest::TearDown();
    }

private:
    std::unique_ptr<FixedNamesLock> fixedNamesLock_;
    std::vector<std::unique_ptr<IpcCleanup>> cleanups_;
};

// Lines of text.
inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

inline int CountLines(const std::string& text, const std::string& line) {
    int count = 0;
    for (const std::string& each : Lines(text)) count += each == line ? 1 : 0;
    return count;
}

}  // namespace test
}  // namespace kel
