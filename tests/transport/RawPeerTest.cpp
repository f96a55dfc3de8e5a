// The library against a peer that speaks the transport by hand: Boost.Interprocess message queues and the
// 1032-byte message read and written at byte offsets defined here, not through the library's structs, so that a
// layout fault on the library's side cannot cancel itself out.
#include "Common/InterprocessTools/InterprocessCommandQueue.h"
#include "Common/InterprocessTools/InterprocessMemCopy.h"
#include "KelTestSupport.h"
#include "TransportTestKit.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/ipc/message_queue.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

namespace bip = boost::interprocess;

// ---- The wire format, written down independently -----------------------------------------------------------------
namespace wire {
constexpr std::size_t Size = 1032;
constexpr std::size_t Version = 0, MessageType = 8, ReturnType = 12, Priority = 16, WaitingSlot = 20,
                      SenderId = 28, ReceiverId = 32, NameLength = 36, NameText = 40, SenderParams = 172,
                      ReceiverParams = 180, FixedSize = 188, DynamicSize = 196, SendTime = 204,
                      RequestSendTime = 212, ExtraLength = 220, ParamsInMessage = 292, Params = 293;

using Bytes = std::vector<unsigned char>;

template <class T>
T Get(const Bytes& bytes, std::size_t offset) {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}
template <class T>
void Put(Bytes& bytes, std::size_t offset, T value) {
    std::memcpy(bytes.data() + offset, &value, sizeof(T));
}
std::string Name(const Bytes& bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()) + NameText, Get<std::int32_t>(bytes, NameLength));
}
void PutName(Bytes& bytes, const std::string& name) {
    Put<std::int32_t>(bytes, NameLength, static_cast<std::int32_t>(name.size()));
    std::memcpy(bytes.data() + NameText, name.data(), name.size());
    bytes[NameText + name.size()] = 0;
}
bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof(double)) == 0; }
}  // namespace wire

void Say(const std::string& line) { std::cout << line << std::endl; }

boost::posix_time::ptime In(int milliseconds) {
    return boost::posix_time::microsec_clock::universal_time() + boost::posix_time::milliseconds(milliseconds);
}

// args: queue base name, pid of the test. A server made of a bare message queue: checks the request it receives
// byte by byte and answers it by hand.
KEL_TEST_ROLE(raw_server) {
    const std::string base = args.at(0);
    const int testPid = std::stoi(args.at(1));
    bip::message_queue::remove((base + "(0)").c_str());
    bip::message_queue input(bip::create_only, (base + "(0)").c_str(), 10, wire::Size);
    Say("ready");
    wire::Bytes request(wire::Size);
    std::size_t size = 0;
    unsigned int priority = 0;
    if (!input.timed_receive(request.data(), request.size(), size, priority, In(10000))) return 3;
    std::string problems;
    auto check = [&](bool ok, const char* what) {
        if (!ok) problems += std::string(" ") + what;
    };
    check(size == wire::Size, "size");
    check(wire::Get<double>(request, wire::Version) == 1.0, "version");
    check(wire::Get<std::int32_t>(request, wire::MessageType) == 0, "type");
    check(wire::Get<std::int32_t>(request, wire::ReturnType) == 0, "return");
    check(wire::Get<std::uint64_t>(request, wire::WaitingSlot) == 0, "slot");
    check(wire::Get<std::int32_t>(request, wire::SenderId) == testPid, "sender");
    check(wire::Get<std::int32_t>(request, wire::ReceiverId) == 0, "receiver");
    check(wire::Name(request) == "RawPing", "name");
    check(request[wire::NameText + 7] == 0, "name end");
    check(wire::Get<std::int32_t>(request, wire::Priority) == 0, "priority");
    bool zeroName = true;
    for (std::size_t i = wire::NameText + 7; i < wire::SenderParams; ++i) zeroName = zeroName && request[i] == 0;
    check(zeroName, "zero-filled name field");
    check(wire::Get<std::uint64_t>(request, wire::SenderParams) != 0, "sender params");
    check(wire::Get<std::uint64_t>(request, wire::FixedSize) == 4, "fixed");
    check(wire::Get<std::uint64_t>(request, wire::DynamicSize) == 6, "dynamic");
    check(wire::Get<std::uint64_t>(request, wire::ReceiverParams) == 0, "receiver params");
    check(wire::Get<double>(request, wire::SendTime) >= 0.0, "send time");
    check(wire::Get<double>(request, wire::RequestSendTime) == -1.0, "request send time");
    check(wire::Get<std::int32_t>(request, wire::ExtraLength) == 0, "extra");
    check(request[wire::ParamsInMessage] == 1, "in message");
    check(std::memcmp(request.data() + wire::Params, "ABCDEFGHIJ", 10) == 0, "params");
    bool zeroTail = true;
    for (std::size_t i = wire::Params + 10; i < wire::Size; ++i) zeroTail = zeroTail && request[i] == 0;
    check(zeroTail, "zero-filled area");
    Say(problems.empty() ? "request ok" : "request bad:" + problems);

    // The answer, in place: type, outcome, priority, exchanged ids, times and addresses, outputs at 293.
    wire::Bytes answer = request;
    wire::Put<std::int32_t>(answer, wire::MessageType, 1);
    wire::Put<std::int32_t>(answer, wire::ReturnType, 1);
    wire::Put<std::int32_t>(answer, wire::Priority, 10);
    wire::Put<std::int32_t>(answer, wire::SenderId, 0);
    wire::Put<std::int32_t>(answer, wire::ReceiverId, testPid);
    wire::Put<double>(answer, wire::RequestSendTime, wire::Get<double>(request, wire::SendTime));
    wire::Put<double>(answer, wire::SendTime, 1.5);
    wire::Put<std::uint64_t>(answer, wire::SenderParams, wire::Get<std::uint64_t>(request, wire::ReceiverParams));
    wire::Put<std::uint64_t>(answer, wire::ReceiverParams, wire::Get<std::uint64_t>(request, wire::SenderParams));
    const char reply[] = "PONG-raw-reply";
    std::memcpy(answer.data() + wire::Params, reply, sizeof(reply));
    wire::Put<std::uint64_t>(answer, wire::DynamicSize, sizeof(reply) - 4);
    answer[wire::ParamsInMessage] = 1;
    bip::message_queue output(bip::open_only, (base + "(" + std::to_string(testPid) + ")").c_str());
    if (!output.timed_send(answer.data(), answer.size(), 10, In(5000))) return 4;
    Say("answered");
    input.timed_receive(request.data(), request.size(), size, priority, In(5000));  // until the test is done
    bip::message_queue::remove((base + "(0)").c_str());
    return 0;
}

// args: queue base name. A client made of a bare message queue and a parameter segment: sends a request it wrote
// byte by byte to the library's server and checks the answer byte by byte.
KEL_TEST_ROLE(raw_client) {
    const std::string base = args.at(0);
    const std::string own = base + "(" + std::to_string(getpid()) + ")";
    kel::Interprocess::MemCopy segment(own + "-MC", 2048, kel::Interprocess::OperationTimeout(2000), false);
    bip::message_queue::remove(own.c_str());
    bip::message_queue input(bip::create_only, own.c_str(), 10, wire::Size);
    bip::message_queue server(bip::open_only, (base + "(0)").c_str());

    wire::Bytes request(wire::Size, 0);
    wire::Put<double>(request, wire::Version, 1.0);
    wire::Put<std::uint64_t>(request, wire::WaitingSlot, 3);
    wire::Put<std::int32_t>(request, wire::SenderId, getpid());
    wire::Put<std::int32_t>(request, wire::ReceiverId, 0);
    wire::PutName(request, "Echo");
    wire::Put<std::uint64_t>(request, wire::FixedSize, 4);
    wire::Put<std::uint64_t>(request, wire::DynamicSize, 6);
    const double sendTime = 12345.678901234;
    wire::Put<double>(request, wire::SendTime, sendTime);
    wire::Put<double>(request, wire::RequestSendTime, -1.0);
    request[wire::ParamsInMessage] = 1;
    std::memcpy(request.data() + wire::Params, "0123456789", 10);
    if (!server.timed_send(request.data(), request.size(), 0, In(5000))) return 3;

    wire::Bytes answer(wire::Size);
    std::size_t size = 0;
    unsigned int priority = 0;
    if (!input.timed_receive(answer.data(), answer.size(), size, priority, In(10000))) return 4;
    std::string problems;
    auto check = [&](bool ok, const char* what) {
        if (!ok) problems += std::string(" ") + what;
    };
    check(size == wire::Size, "size");
    check(priority == 10, "priority");
    check(wire::Get<double>(answer, wire::Version) == 1.0, "version");
    check(wire::Get<std::int32_t>(answer, wire::Priority) == 10, "priority field");
    check(wire::Get<double>(answer, wire::SendTime) >= 0.0, "send time");
    check(wire::Get<std::int32_t>(answer, wire::ExtraLength) == 0, "extra");
    check(wire::Get<std::int32_t>(answer, wire::MessageType) == 1, "type");
    check(wire::Get<std::int32_t>(answer, wire::ReturnType) == 1, "return");
    check(wire::Get<std::uint64_t>(answer, wire::WaitingSlot) == 3, "slot");
    check(wire::Get<std::int32_t>(answer, wire::SenderId) == 0, "sender");
    check(wire::Get<std::int32_t>(answer, wire::ReceiverId) == getpid(), "receiver");
    check(wire::SameBits(wire::Get<double>(answer, wire::RequestSendTime), sendTime), "request send time");
    check(wire::Name(answer) == "Echo", "name");
    check(wire::Get<std::uint64_t>(answer, wire::FixedSize) == 4, "fixed");
    check(wire::Get<std::uint64_t>(answer, wire::DynamicSize) == 6, "dynamic");
    check(answer[wire::ParamsInMessage] == 1, "in message");
    check(std::memcmp(answer.data() + wire::Params, "0123456789", 10) == 0, "params");
    Say(problems.empty() ? "answer ok" : "answer bad:" + problems);
    bip::message_queue::remove(own.c_str());
    return 0;
}

class RawPeerTest : public kel::test::IpcTest {
protected:
    RawPeerTest() : IpcTest("KelRaw") {}
    void SetUp() override {
        IpcTest::SetUp();
        name_ = kel::Interprocess::CommandQueueBaseName(prefix_);
    }
    const std::string& prefix_ = IpcName();
    std::string name_;
};

TEST_F(RawPeerTest, LibraryClientCallsAHandWrittenServer) {
    kel::test::PeerProcess peer("raw_server", {name_, std::to_string(getpid())});
    ASSERT_TRUE(peer.WaitForOutput("ready"));
    kel::test::ServingEndpoint client(name_, false, 3000);
    ASSERT_TRUE(client.Queue().GetChannelsOpened());
    const std::vector<char> fixed{'A', 'B', 'C', 'D'}, dynamic{'E', 'F', 'G', 'H', 'I', 'J'};
    const kel::test::CallOutcome outcome = kel::test::Call(client.Queue(), 0, "RawPing", fixed, dynamic, 3000);
    ASSERT_TRUE(peer.WaitForOutput("answered"));
    EXPECT_NE(peer.Output().find("request ok"), std::string::npos) << peer.Output();
    ASSERT_TRUE(outcome.status) << outcome.status.ToString();
    const char reply[] = "PONG-raw-reply";
    EXPECT_EQ(outcome.outputs, std::vector<char>(reply, reply + sizeof(reply)));
}

TEST_F(RawPeerTest, HandWrittenClientCallsTheLibraryServer) {
    kel::test::ServingEndpoint server(name_, true, 3000);
    ASSERT_TRUE(server.Queue().GetChannelsOpened());
    kel::test::PeerProcess peer("raw_client", {name_});
    ASSERT_TRUE(peer.WaitForOutput("answer "));
    EXPECT_NE(peer.Output().find("answer ok"), std::string::npos) << peer.Output();
    EXPECT_EQ(peer.Wait().exitCode, 0);
}

}  // namespace
