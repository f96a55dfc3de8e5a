// The emulator's checks of what it is told: options and hardware identifications.
#include "NewTavikAPI/internal/TavikFrameRing.h"
#include "emulator/EmulatedDevice.h"
#include "emulator/EmulatorOptions.h"

#include <gtest/gtest.h>

namespace kel {
namespace emulator {
namespace {

// Checks how the emulator turns text from outside into settings and object names, and what it
// refuses. Free functions do the work: one judges a hardware identification, one builds a
// channel's buffer name, and ParseOptions fills an EmulatorOptions and an error text from an
// argument list. The tests then read the filled fields, or ask FaultOf what was set for a command.
// The parsing tests build new options and a new error text for each argument list, so no result
// carries over and the tests can run in any order.
TEST(EmulatorHardwareIdentification, OnlySafeTextsMayBecomePartOfASharedObjectName) {
    EXPECT_TRUE(IsSafeHardwareIdentification("1711-0042"));
    EXPECT_TRUE(IsSafeHardwareIdentification(std::string(128, 'a')));
    // The length limit lies between 128, accepted above, and 129. The last text needs its explicit
    // length 3: built from the literal alone it would end at the zero byte and test just "a".
    for (const std::string& bad : {std::string(), std::string(129, 'a'), std::string("a/b"), std::string("a\\b"),
                                   std::string("a\nb"), std::string("a\tb"), std::string("a\x7f"),
                                   std::string("a\0b", 3)})
        EXPECT_FALSE(IsSafeHardwareIdentification(bad)) << bad;
}

// The emulator names its buffers as the frame ring opens them.
TEST(EmulatorChannels, NamesAreTheFrameRingsChannelTexts) {
    // Channels must list its entries in the order of CommunicationChannelIndex, because one index
    // picks the channel on the emulator's side and the channel text on the library's side.
    for (int index = 0; index < api::CommunicationDataBufferManager::CommunicationChannelIndex::Count; ++index)
        EXPECT_EQ(ChannelBufferName("H-1", Channels[index]),
                  "Tavik-DataBufferManager(H-1)-" +
                      static_cast<std::string>(api::CommunicationDataBufferManager::CommunicationChannelIndex(index)));
}

TEST(EmulatorOptions, ReadsDevicesModesAddressesAndFaults) {
    EmulatorOptions options;
    std::string error;
    ASSERT_TRUE(ParseOptions({"--device", "TavikScanner:A-1", "--ip", "A-1=10.0.0.7", "--modes", "64x48,32x24",
                              "--fps", "25", "--fault", "GetDevices=delay:300", "--fault", "LockGUI=nobody",
                              "--trigger", "Software"},
                             options, error))
        << error;
    // The ASSERT guards the indexing below: on an empty list Devices[0] would be undefined
    // behaviour.
    ASSERT_EQ(options.Devices.size(), 1u);
    EXPECT_EQ(options.Devices[0].Type, "TavikScanner");
    EXPECT_EQ(options.Devices[0].HWIdentification, "A-1");
    EXPECT_EQ(options.Devices[0].IP, "10.0.0.7");
    ASSERT_EQ(options.Modes.size(), 2u);
    // Modes keep the order in which they are given: "64x48,32x24" puts width 32 at index 1.
    EXPECT_EQ(options.Modes[1].Resolution.Width, 32);
    EXPECT_EQ(options.FrameRate, 25.0);
    EXPECT_EQ(options.Trigger, api::TavikTriggerMode(api::TavikTriggerMode::Software));
    EXPECT_EQ(options.FaultOf("GetDevices").Kind, FaultKind::Delay);
    // The fault value "delay:300" is split at the colon into the kind and its milliseconds.
    EXPECT_EQ(options.FaultOf("GetDevices").DelayMs, 300);
    EXPECT_EQ(options.FaultOf("LockGUI").Kind, FaultKind::NoBody);
    // Asking for a command without a --fault is allowed and gives None.
    EXPECT_EQ(options.FaultOf("UnlockGUI").Kind, FaultKind::None);
}

// An address may come before the --device it belongs to.
TEST(EmulatorOptions, AnAddressMayPrecedeItsDevice) {
    EmulatorOptions options;
    std::string error;
    // When --ip is read, no device A-1 is known yet, so the address can be matched to its device
    // only after the later arguments are read.
    ASSERT_TRUE(ParseOptions({"--ip", "A-1=10.0.0.7", "--device", "TavikScanner:A-1"}, options, error)) << error;
    ASSERT_EQ(options.Devices.size(), 1u);
    EXPECT_EQ(options.Devices[0].IP, "10.0.0.7");
}

// The usage names every fault kind and every command a fault can name.
TEST(EmulatorOptions, UsageExplainsTheFaultKindsAndListsTheCommandsAFaultCanName) {
    const std::string usage = Usage();
    // The blanks and commas belong to the search: " GetDevices," matches that whole list entry,
    // not a longer name that contains it.
    for (const char* text : {"delay:MS ", "false ", "nobody ", "silence ", "CommandHasNoBody", " GetDevices,",
                             " SoftwareTrigger,", " SetTriggerMode,", " GetHardwareIdentification,"})
        EXPECT_NE(usage.find(text), std::string::npos) << text << "\n" << usage;
    // start is the first character of a line and end its newline. For "ab\ncd\n" the pairs are 0
    // and 2, then 3 and 5, so both lines measure 2.
    std::size_t start = 0;
    for (std::size_t end = usage.find('\n'); end != std::string::npos; start = end + 1, end = usage.find('\n', start))
        EXPECT_LE(end - start, 120u) << usage.substr(start, end - start);
}

TEST(EmulatorOptions, RefusesBadValues) {
    // Some entries differ little from accepted ones: "software" fails where "Software" passes, a
    // repeated device or mode is refused, and an --ip needs a device with the same identification.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--device", "TavikScanner:a/b"}, {"--device", "TavikScanner:"}, {"--device", "nocolon"},
             {"--modes", "64x"}, {"--fps", "0"}, {"--trigger", "software"}, {"--fault", "GetDevices=sometimes"}, {"--bogus", "1"}, {"--fps"},
             {"--version", "7.1"}, {"--device", "Camera:A"}, {"--device", ":A"},
             {"--device", "TavikScanner:A", "--device", "TavikScanner:A"}, {"--fault", "Bogus=false"},
             {"--fault", "GetRawSettings=false"}, {"--fault", "=false"}, {"--modes", "64x48,32x24,64x48"},
             {"--ip", "A=10.0.0.7"}, {"--device", "TavikScanner:A", "--ip", "B=10.0.0.7"}}) {
        EmulatorOptions options;
        std::string error;
        EXPECT_FALSE(ParseOptions(args, options, error)) << args[0];
        // A refusal must also give a reason. The error text is new for each entry, so an earlier
        // message cannot satisfy this check.
        EXPECT_FALSE(error.empty());
    }
}

// A fault may name any command the emulator binds a body to, on either channel.
TEST(EmulatorOptions, FaultsNameServedCommandsOfBothChannels) {
    // The list holds C strings. Making each a std::string is what lets command + "=false" compile
    // below.
    for (const std::string command : {"GetDevices", "MinimizeTavikControl", "SoftwareTrigger", "UnlockGUI",
                                      "GetTriggerMode", "SetHardwareIdentification"}) {
        EmulatorOptions options;
        std::string error;
        EXPECT_TRUE(ParseOptions({"--fault", command + "=false"}, options, error)) << error;
        EXPECT_EQ(options.FaultOf(command).Kind, FaultKind::False);
    }
}

TEST(EmulatorOptions, AnAddressIsFourNumbersUpTo255) {
    // A part has one to three digits and a value up to 255. So "007" passes as 7, while "0004"
    // fails on its length and "256" on its value; signs, blanks and empty parts fail too.
    const struct {
        std::string address;
        bool accepted;
    } cases[] = {
        {"10.0.0.7", true},     {"0.0.0.0", true},      {"255.255.255.255", true}, {"192.168.007.020", true},
        {"999.1.1.1", false},   {"1.2.3.256", false},   {"1.2.3", false},          {"1.2.3.4.5", false},
        {"1..2.3", false},      {"1.2.3.", false},      {".1.2.3", false},         {"a.b.c.d", false},
        {"1.2.3.+4", false},    {"1.2.3.-4", false},    {"1.2.3.0004", false},     {"1.2.3.4 ", false},
        {"host.example", false},
    };
    for (const auto& each : cases) {
        EmulatorOptions options;
        std::string error;
        // The device A is given in each case, so only the address can decide the result.
        EXPECT_EQ(ParseOptions({"--device", "TavikScanner:A", "--ip", "A=" + each.address}, options, error),
                  each.accepted)
            << each.address;
    }
}

}  // namespace
}  // namespace emulator
}  // namespace kel
