/*
 * Runs a command server and a command client against each other inside one process and prints what
 * comes back. A constructor does the whole job through Run, which registers equally named commands
 * on both managers, binds their bodies, exchanges records, makes plain calls and then times them.
 * Calling a command runs the body bound to the peer's command of that name, not its own body. The
 * plain calls share their arguments, so each starts from what the previous one left, and their
 * order decides what is printed.
 */
#include "Common/InterprocessTools/InterprocessCommandTest.h"
#include "Common/InterprocessTools/InterprocessCommandTestRecords.h"

#include "Common/Diagnostics/PlatformHelpers.h"
#include "Common/InterprocessTools/InterprocessArchive.h"
#include "Common/InterprocessTools/InterprocessCommand.h"
#include "Common/InterprocessTools/InterprocessCommandManager.h"
#include "Common/InterprocessTools/OperationStatus.h"

#include <boost/archive/binary_iarchive.hpp>
#include <boost/archive/binary_oarchive.hpp>
#include <boost/serialization/base_object.hpp>
#include <boost/serialization/vector.hpp>

#include <functional>
#include <iostream>

namespace kel {
namespace Interprocess {

namespace {

constexpr const char* DefaultChannelName = "TestChannel";
constexpr std::size_t DefaultValueCount = 10000000;
constexpr int DefaultIterations = 1000;

// The by-value shared int is multiplied over many calls: wrap around in 32 bits instead of overflowing.
int WrappingProduct(int value, std::uint32_t factor) {
    // Unsigned multiplication is defined modulo 2^32, where signed overflow would be undefined.
    // Run can reach that point: starting from 12340, seven products by 5 give 964062500, and the
    // eighth, 4820312500, comes back as 525345204.
    return static_cast<int>(static_cast<std::uint32_t>(value) * factor);
}

using TestFuncSignature = double(int&, InterprocessCommandTest::InterprocessCommandTestStruct&, int*, const int&,
                                 const std::shared_ptr<int>&, std::shared_ptr<int>);
using OldSignature = bool(TestSerializationFunctionOLD&, const TestSerializationFunctionOLD&,
                          TestSerializationFunctionOLD&);
using NewSignature = bool(TestSerializationFunctionNEW&, const TestSerializationFunctionNEW&,
                          TestSerializationFunctionNEW&);

}  // namespace

TestSerializationFunctionOLD::TestSerializationFunctionOLD() : First(0), Second(0), Third(0), Values() {}

// Serves both directions: the & operator writes to an output archive and reads from an input one,
// so the order of the statements is the stored format. Boost passes the class version when writing
// and the stored version when reading.
template <class Archive>
void TestSerializationFunctionOLD::serialize(Archive& archive, const unsigned int version) {
    archive & boost::serialization::base_object<BoostSerializable>(*this);
    ClassVersion = static_cast<std::int32_t>(version);
    archive & First;
    archive & Second;
    archive & Third;
    archive & Values;
}

// Scale needs a defined start, because serialize leaves it untouched when it reads a version 0
// record.
TestSerializationFunctionNEW::TestSerializationFunctionNEW()
    : First(0), Second(0), Third(0), Values(), Scale(0.0) {}

template <class Archive>
void TestSerializationFunctionNEW::serialize(Archive& archive, const unsigned int version) {
    archive & boost::serialization::base_object<BoostSerializable>(*this);
    ClassVersion = static_cast<std::int32_t>(version);
    archive & First;
    archive & Second;
    archive & Third;
    archive & Values;
    // Scale comes last, so the fields before it have the same order in both forms and the old form
    // can read them from a version 1 record.
    if (version != 0) archive & Scale;
}

// The serialize templates are defined in this source file, so other sources can link only to the
// archive types instantiated here, one for writing and one for reading. A further archive type
// needs its own instantiation for both records.
template void TestSerializationFunctionOLD::serialize<boost::archive::binary_oarchive>(
    boost::archive::binary_oarchive&, const unsigned int);
template void TestSerializationFunctionOLD::serialize<HelperFunctions::BoundedBinaryIArchive>(
    HelperFunctions::BoundedBinaryIArchive&, const unsigned int);
template void TestSerializationFunctionNEW::serialize<boost::archive::binary_oarchive>(
    boost::archive::binary_oarchive&, const unsigned int);
template void TestSerializationFunctionNEW::serialize<HelperFunctions::BoundedBinaryIArchive>(
    HelperFunctions::BoundedBinaryIArchive&, const unsigned int);

InterprocessCommandTest::InterprocessCommandTest() {
    Run(DefaultChannelName, DefaultValueCount, DefaultIterations, DefaultIterations);
}

InterprocessCommandTest::InterprocessCommandTest(const std::string& channelName, std::size_t valueCount,
                                                 int serializationIterations, int callIterations) {
    Run(channelName, valueCount, serializationIterations, callIterations);
}

// Prints its arguments, then changes the int, the structure, the pointed-to int and the by-value shared int.
double InterprocessCommandTest::TestFuncServer(int& value, InterprocessCommandTestStruct& structure, int* pointer,
                                               const int& constant, const std::shared_ptr<int>& sharedConstant,
                                               std::shared_ptr<int> sharedValue) {
    // Printing comes before the changes, so the lines show the arguments as they arrived. The raw
    // pointer and both shared pointers are dereferenced directly and must not be null.
    std::cout << "Server" << std::endl;
    std::cout << value << std::endl;
    std::cout << *pointer << std::endl;
    std::cout << constant << std::endl;
    std::cout << *sharedConstant << std::endl;
    std::cout << *sharedValue << std::endl;
    value = 800;
    structure.Values[0] = -100;
    *pointer = 2;
    *sharedValue = WrappingProduct(*sharedValue, 2);
    return 4321.1234;
}

// Changes the same arguments as TestFuncServer, silently.
double InterprocessCommandTest::TestFuncClient(int& value, InterprocessCommandTestStruct& structure, int* pointer,
                                               const int& /*constant*/,
                                               const std::shared_ptr<int>& /*sharedConstant*/,
                                               std::shared_ptr<int> sharedValue) {
    value = 80006;
    structure.Values[0] = -200;
    *pointer = 856;
    *sharedValue = WrappingProduct(*sharedValue, 5);
    return 1234.421;
}

// Answers the client's newRecordCommand: the records are sent in the new form and read here in the
// old one.
bool InterprocessCommandTest::TestFuncSerializationServer(TestSerializationFunctionOLD& first,
                                                          const TestSerializationFunctionOLD& /*second*/,
                                                          TestSerializationFunctionOLD& /*third*/) {
    first.Second = 42;
    first.Values.push_back(42.4242);
    first.Values.push_back(47.4747);
    return true;
}

bool InterprocessCommandTest::TestFuncSerializationClient(TestSerializationFunctionNEW& first,
                                                          const TestSerializationFunctionNEW& /*second*/,
                                                          TestSerializationFunctionNEW& /*third*/) {
    first.Second = 42;
    first.Values.push_back(42.4242);
    first.Values.push_back(47.4747);
    // A record from the server is version 0 and brings no Scale, so the factor acts on whatever
    // the object already held; the constructor's 0.0 stays 0.0.
    first.Scale *= 10.0;
    return true;
}

void InterprocessCommandTest::Run(const std::string& channelName, std::size_t valueCount,
                                  int serializationIterations, int callIterations) {
    using namespace std::placeholders;

    std::cout << "InterProcessCommandTest" << std::endl;

    // Both sides use one name because the peer looks up the command to run by its name; an
    // unmatched name ends in UnknownCommand.
    PCommand<TestFuncSignature> testCommandServer;
    testCommandServer->SetName("TestFunc");
    PCommand<TestFuncSignature> testCommandClient;
    testCommandClient->SetName("TestFunc");

    std::shared_ptr<CommandManager> commandManagerServer =
        CommandManager::Create(true, channelName, OperationTimeout(OperationTimeout::Infinite), false);
    std::shared_ptr<CommandManager> commandManagerClient =
        CommandManager::Create(false, channelName, OperationTimeout(OperationTimeout::Infinite), false);

    std::cout << "CommanManagerServer->RegisterCommand(TestCommandServer) : "
              << commandManagerServer->RegisterCommand(testCommandServer) << std::endl;
    std::cout << "CommanManagerClient->RegisterCommand(TestCommandClient) : "
              << commandManagerClient->RegisterCommand(testCommandClient) << std::endl;

    // These signatures differ in record type but share one name, which is what makes each side
    // read the other's form. Keep their shapes alike: the serving manager refuses a request whose
    // fixed part differs in size from its own command's.
    PCommand<OldSignature> oldRecordCommand;
    oldRecordCommand->SetName("TestSerialization");
    PCommand<NewSignature> newRecordCommand;
    newRecordCommand->SetName("TestSerialization");
    commandManagerServer->RegisterCommand(oldRecordCommand);
    commandManagerClient->RegisterCommand(newRecordCommand);

    std::cout << "CommanManagerServer->RegisterServices() : " << commandManagerServer->RegisterServices()
              << std::endl;
    std::cout << "CommanManagerClient->RegisterServices() : " << commandManagerClient->RegisterServices()
              << std::endl;

    // Bodies can be bound after registration but must be in place before the first call, or the
    // peer answers CommandHasNoBody. They hold a plain this pointer, so the test object has to
    // outlive them.
    testCommandServer->Body = std::bind(&InterprocessCommandTest::TestFuncServer, this, _1, _2, _3, _4, _5, _6);
    testCommandClient->Body = std::bind(&InterprocessCommandTest::TestFuncClient, this, _1, _2, _3, _4, _5, _6);
    oldRecordCommand->Body = std::bind(&InterprocessCommandTest::TestFuncSerializationServer, this, _1, _2, _3);
    newRecordCommand->Body = std::bind(&InterprocessCommandTest::TestFuncSerializationClient, this, _1, _2, _3);

    int value = 2;
    InterprocessCommandTestStruct structure;
    int pointed = 9;
    int* pointer = &pointed;
    const int constant = 99;
    std::shared_ptr<int> sharedConstant = std::make_shared<int>(1234);
    std::shared_ptr<int> sharedValue = std::make_shared<int>(1234);
    // One record for each parameter. Just the second grows large: 10000000 doubles take about 80
    // MB, once in each vector.
    std::vector<TestSerializationFunctionOLD> oldRecords(3);
    std::vector<TestSerializationFunctionNEW> newRecords(3);

    // Each iteration sends the large second record both ways: server to client as version 0 (read by the new
    // form, which keeps its double), then client to server as version 1 (read by the old form, which leaves the
    // double unread).
    {
        CDuration stopwatch;
        stopwatch.Start();
        for (int iteration = 0; iteration < serializationIterations; ++iteration) {
            oldRecords[0].Values.clear();
            // The second parameter is const, so the list keeps its size between passes and resize
            // fills it with zeros in the first pass only. That first fill falls inside the
            // measured time.
            oldRecords[1].Values.resize(valueCount);
            oldRecords[2].Values.clear();
            newRecords[0].Values.clear();
            newRecords[1].Values.resize(valueCount);
            newRecords[2].Values.clear();
            for (TestSerializationFunctionNEW& record : newRecords) record.Scale = 50.0;
            // The server's call runs TestFuncSerializationClient, and the client's call below runs
            // TestFuncSerializationServer.
            oldRecordCommand(oldRecords[0], oldRecords[1], oldRecords[2]);
            newRecordCommand(newRecords[0], newRecords[1], newRecords[2]);
        }
        stopwatch.Stop();
        // A count of zero or less skips the loop, and the divisor 1 then avoids a division by
        // zero.
        const double iterations = serializationIterations > 0 ? serializationIterations : 1;
        std::cout << "SerializableTest::Duration - " << stopwatch.GetDuration() / iterations << std::endl;
    }

    // Runs TestFuncClient on the other side. Afterwards value is 80006, the pointed-to int 856 and
    // the shared int 1234 * 5 = 6170. The result 1234.421 prints as 1234.42, because the stream
    // shows six significant digits by default.
    std::cout << testCommandServer(value, structure, pointer, constant, sharedConstant, sharedValue) << std::endl;
    // The cast selects the status text, since the type also converts to bool and to its number.
    // Read it before the next call through this command, which replaces it.
    std::cout << static_cast<std::string>(testCommandServer->GetLastStatus()) << std::endl;

    // Has to follow the server's call: TestFuncServer prints the values that call left, and would
    // show 2, 9 and 1234 if it ran first. It then sets value to 800, the pointed-to int to 2 and
    // the shared int to 12340.
    std::cout << testCommandClient(value, structure, pointer, constant, sharedConstant, sharedValue) << std::endl;
    std::cout << static_cast<std::string>(testCommandClient->GetLastStatus()) << std::endl;

    {
        CDuration stopwatch;
        stopwatch.Start();
        // Calls from the server side run the silent TestFuncClient, so no console output from a
        // body enters the timing.
        for (int call = 0; call < callIterations; ++call)
            testCommandServer(value, structure, pointer, constant, sharedConstant, sharedValue);
        stopwatch.Stop();
        std::cout << stopwatch.GetDuration() << std::endl;
    }

    // Binds the same body without a channel, so the gap between the two printed durations is the
    // cost of the framework.
    std::function<TestFuncSignature> directClient =
        std::bind(&InterprocessCommandTest::TestFuncClient, this, _1, _2, _3, _4, _5, _6);
    {
        CDuration stopwatch;
        stopwatch.Start();
        for (int call = 0; call < callIterations; ++call)
            directClient(value, structure, pointer, constant, sharedConstant, sharedValue);
        stopwatch.Stop();
        std::cout << stopwatch.GetDuration() << std::endl;
    }

    // Released in the reverse order of creation; the managers disconnect when their last handle goes.
    newRecords.clear();
    oldRecords.clear();
    sharedValue.reset();
    sharedConstant.reset();
    directClient = nullptr;
    newRecordCommand.reset();
    oldRecordCommand.reset();
    // Commands refer to their manager through a weak_ptr, so the command handles still held here
    // do not keep either manager alive.
    commandManagerClient.reset();
    commandManagerServer.reset();
    testCommandClient.reset();
    testCommandServer.reset();
}

}  // namespace Interprocess
}  // namespace kel
