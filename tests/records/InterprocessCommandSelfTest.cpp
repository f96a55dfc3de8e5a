// The command framework's self-test, small run: the printed lines in order, every call Success.
#include "Common/InterprocessTools/InterprocessArchive.h"
#include "Common/InterprocessTools/InterprocessCommandTest.h"
#include "Common/InterprocessTools/InterprocessCommandTestRecords.h"
#include "KelTestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace kel::Interprocess;
using kel::test::ChildResult;

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    std::string line;
    while (std::getline(stream, line)) lines.push_back(line);
    return lines;
}

class InterprocessCommandSelfTest : public kel::test::TempDirTest {};

TEST_F(InterprocessCommandSelfTest, SmallRunPrintsTheExpectedLinesInOrder) {
    const std::string channel = kel::test::UniqueName("TestChannel");
    kel::test::IpcCleanup cleanup(channel);
    // The delayed console, when something starts it, writes the value of TERM on a line of its own: give it a
    // value that no line of the self-test can have, and leave that line out below.
    const std::string terminalMarker = "kel-records-selftest-terminal";
    const ChildResult child = kel::test::RunInChild(
        [&] {
            setenv("TERM", terminalMarker.c_str(), 1);
            // 4000 doubles: the large record still travels through the peer's memory.
            InterprocessCommandTest test(channel, 4000, 3, 20);
            return 0;
        },
        std::chrono::seconds(60));
    ASSERT_FALSE(child.timedOut) << child.output;
    ASSERT_TRUE(child.exited) << child.output;
    ASSERT_EQ(child.exitCode, 0) << child.output;

    const std::string number = R"(-?[0-9]+(\.[0-9]+)?(e[-+][0-9]+)?)";
    const std::vector<std::string> expected = {
        "InterProcessCommandTest",
        R"(CommanManagerServer->RegisterCommand\(TestCommandServer\) : 1)",
        R"(CommanManagerClient->RegisterCommand\(TestCommandClient\) : 1)",
        R"(CommanManagerServer->RegisterServices\(\) : 1)",
        R"(CommanManagerClient->RegisterServices\(\) : 1)",
        "SerializableTest::Duration - " + number,
        R"(1234\.42)",  // the client's body, called by the server
        "Success",
        "Server",       // the server's body, called by the client, prints its arguments
        "80006",
        "856",
        "99",
        "1234",
        "6170",
        R"(4321\.12)",
        "Success",
        number,         // framework calls
        number,         // direct calls
    };
    std::vector<std::string> lines;
    for (const std::string& line : Lines(child.output))
        if (line != terminalMarker) lines.push_back(line);
    ASSERT_EQ(lines.size(), expected.size()) << child.output;
    for (std::size_t index = 0; index < expected.size(); ++index)
        EXPECT_TRUE(std::regex_match(lines[index], std::regex(expected[index])))
            << "line " << index << ": '" << lines[index] << "' does not match '" << expected[index] << "'";
    std::string left;
    for (const std::string& entry : cleanup.Entries()) left += " " + entry;
    EXPECT_TRUE(left.empty()) << "the managers left interprocess objects behind:" << left;
}

template <class T>
std::vector<unsigned char> Save(const T& record) {
    std::uint64_t count = 0;
    unsigned char* bytes = HelperFunctions::SaveArchive(record, count);
    std::vector<unsigned char> archive(bytes, bytes + count);
    delete[] bytes;
    return archive;
}

TEST(InterprocessCommandSelfTestRecords, OldAndNewFormsReadEachOther) {
    TestSerializationFunctionNEW newer;
    newer.First = 1;
    newer.Second = 2;
    newer.Third = 3;
    newer.Values = {0.5, 1.5};
    newer.Scale = 50.0;
    const std::vector<unsigned char> version1 = Save(newer);
    EXPECT_EQ(newer.ClassVersion, 1);

    TestSerializationFunctionOLD older;
    HelperFunctions::LoadArchive(version1.data(), version1.size(), older);
    EXPECT_EQ(older.ClassVersion, 1);
    EXPECT_EQ(older.Third, 3);
    EXPECT_EQ(older.Values, (std::vector<double>{0.5, 1.5}));

    older.Second = 42;
    const std::vector<unsigned char> version0 = Save(older);
    EXPECT_EQ(older.ClassVersion, 0);
    EXPECT_EQ(version0.size() + sizeof(double), version1.size());
    TestSerializationFunctionNEW reread;
    HelperFunctions::LoadArchive(version0.data(), version0.size(), reread);
    EXPECT_EQ(reread.ClassVersion, 0);
    EXPECT_EQ(reread.Second, 42);
    EXPECT_EQ(reread.Scale, 0.0);
}

}  // namespace
