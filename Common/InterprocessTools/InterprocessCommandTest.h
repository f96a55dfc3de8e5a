// The command framework's built-in self-test: a server and a client manager of one name in this process call
// typed commands on each other (record, plain, shared-pointer and raw-pointer arguments), let an old and a new
// form of a record meet across the channel, and print results and timings to standard output. It checks
// nothing itself; a reader compares the printed lines with the expected ones:
//
//   InterProcessCommandTest
//   CommanManagerServer->RegisterCommand(TestCommandServer) : 1
//   CommanManagerClient->RegisterCommand(TestCommandClient) : 1
//   CommanManagerServer->RegisterServices() : 1
//   CommanManagerClient->RegisterServices() : 1
//   SerializableTest::Duration - <mean milliseconds of one exchange of the old and the new record>
//   1234.42          Success                        (server calls the client's TestFunc)
//   Server  80006  856  99  1234  6170              (printed by the server's body, one per line)
//   4321.12          Success                        (client calls the server's TestFunc)
//   <milliseconds of the framework calls>  <milliseconds of as many direct calls of the same body>
//
// A failed registration or connection only shows in the printed results ("0", another status text).
// Exported by libTavikApi; the records it exchanges are declared in InterprocessCommandTestRecords.h.
#pragma once

#include "NewTavikAPI/TavikApiExport.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kel {
namespace Interprocess {

class TestSerializationFunctionOLD;
class TestSerializationFunctionNEW;

class TAVIK_API InterprocessCommandTest {
public:
    // Five int32 carried byte for byte; built as 0, 1, 2, 3, 4.
    struct InterprocessCommandTestStruct {
        std::int32_t Values[5] = {0, 1, 2, 3, 4};
    };

    // The full run on "TestChannel": 1000 exchanges with 10,000,000 doubles in the second record, then 1000
    // framework calls and 1000 direct calls. Runs for a long time. Never throws for a failed call.
    InterprocessCommandTest();
    // The same run on channelName with valueCount doubles in the second record, serializationIterations
    // exchanges and callIterations framework and direct calls (for quick runs such as continuous integration).
    InterprocessCommandTest(const std::string& channelName, std::size_t valueCount, int serializationIterations,
                            int callIterations);

    // The command bodies (see the source for what each does to its arguments).
    double TestFuncServer(int& value, InterprocessCommandTestStruct& structure, int* pointer, const int& constant,
                          const std::shared_ptr<int>& sharedConstant, std::shared_ptr<int> sharedValue);
    double TestFuncClient(int& value, InterprocessCommandTestStruct& structure, int* pointer, const int& constant,
                          const std::shared_ptr<int>& sharedConstant, std::shared_ptr<int> sharedValue);
    bool TestFuncSerializationServer(TestSerializationFunctionOLD& first, const TestSerializationFunctionOLD& second,
                                     TestSerializationFunctionOLD& third);
    bool TestFuncSerializationClient(TestSerializationFunctionNEW& first, const TestSerializationFunctionNEW& second,
                                     TestSerializationFunctionNEW& third);

private:
    void Run(const std::string& channelName, std::size_t valueCount, int serializationIterations,
             int callIterations);
};

}  // namespace Interprocess
}  // namespace kel
