// The command catalogue against the table both sides of each channel must agree on: names, fixed parameter sizes
// as the framework computes them, own timeouts, order and counts. The expected table is written out here so that
// a changed descriptor cannot agree with itself.
#include "Common/InterprocessTools/InterprocessCommandManager.h"
#include "NewTavikAPI/internal/TavikCommandCatalogue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace kel::api;
using kel::Interprocess::CommandInterface;
namespace Catalogue = kel::api::TavikCommandCatalogue;

// One command reduced to what both sides must agree on. Equality covers all three fields, so a
// wrong size or timeout fails a table just as a wrong name does.
struct Row {
    std::string Name;
    std::uint64_t FixedSize;
    long long TimeoutMs;  // -2: the channel's default

    bool operator==(const Row& other) const {
        return Name == other.Name && FixedSize == other.FixedSize && TimeoutMs == other.TimeoutMs;
    }
};

// Lets a failed comparison of two tables print readable rows, for example "GetDevices" fixed 39
// timeout -2.
std::ostream& operator<<(std::ostream& out, const Row& row) {
    return out << '"' << row.Name << "\" fixed " << row.FixedSize << " timeout " << row.TimeoutMs;
}

// Reads the row off a built command, so the size and the timeout are the ones the command itself
// reports, not numbers copied from its descriptor.
Row RowOf(const CommandInterface& command) {
    return {command.GetName(), command.GetInternalOperatingParamsSize(), static_cast<long long>(command.GetTimeout())};
}

// Builds a temporary command from each descriptor and keeps only its row, which owns a copy of the
// name and so outlives the command. Rows stay in the order ForEach visits the descriptors, and
// since vectors compare element by element, reordering a catalogue fails the tests too.
template <class Tuple>
std::vector<Row> RowsOf(const Tuple& descriptors) {
    std::vector<Row> rows;
    Catalogue::ForEach(descriptors, [&rows](const auto& descriptor) {
        rows.push_back(RowOf(*Catalogue::MakeCommand(descriptor)));
    });
    return rows;
}

// Both commands of every feature pair, "Get" first, as the pairs register them.
std::vector<Row> FeatureRows() {
    std::vector<Row> rows;
    Catalogue::ForEach(Catalogue::FeaturePairs, [&rows](const auto& feature) {
        using Record = typename std::decay_t<decltype(feature)>::Record;
        // The size comes from the command type's signature alone, so no command is built here. Get
        // and Set share one signature and therefore one size.
        const std::uint64_t fixed =
            kel::Interprocess::Command<Catalogue::FeatureCommandSignature<Record>>::FixedSize;
        rows.push_back({Catalogue::GetCommandName(feature.Name), fixed, -2});
        rows.push_back({Catalogue::SetCommandName(feature.Name), fixed, -2});
    });
    return rows;
}

TEST(CommandCatalogue, FactoryChannelRows) {
    // Only ConnectTavikIPv4 has a timeout of its own here, 20000 ms; the other four rows carry -2
    // and follow the channel.
    const std::vector<Row> expected = {
        {"GetDevices", 39, -2},           {"ConnectTavik", 39, -2},         {"ConnectTavikIPv4", 39, 20000},
        {"GetTavikControlVersion", 39, -2}, {"MinimizeTavikControl", 1, -2},
    };
    EXPECT_EQ(RowsOf(Catalogue::FactoryCommands), expected);
    EXPECT_STREQ(Catalogue::FactoryChannelName, "TavikFC");
}

TEST(CommandCatalogue, DeviceChannelRows) {
    // SoftwareTrigger's own 50000 ms is five times the channel default of 10000 checked at the end
    // of this test.
    const std::vector<Row> device = {
        {"StartAcquisition", 39, -2}, {"StopAcquisition", 39, -2}, {"SoftwareTrigger", 42, 50000},
        {"LogOut", 39, -2},           {"GetHWStatus", 39, -2},     {"LockGUI", 39, -2},
        {"UnlockGUI", 39, -2},
    };
    const std::vector<Row> raw = {
        {"GetRawSettings", 21, -2},  {"GetRawStructure", 21, -2}, {"SetRawSettings", 22, -2},
        {"SetRawStructure", 22, -2}, {"GetRawLastData", 37, -2},
    };
    EXPECT_EQ(RowsOf(Catalogue::DeviceCommands), device);
    EXPECT_EQ(RowsOf(Catalogue::RawCommands), raw);
    const std::vector<Row> frameTransfer = {
        {"CommunicationDataBufferNewFrame", 38, -2}, {"CommunicationDataBufferDeInitiateBuffer", 4, -2}};
    EXPECT_EQ(RowsOf(Catalogue::FrameTransferCommands), frameTransfer);
    EXPECT_EQ(Catalogue::DeviceChannelName("1711-42"), "TavikCM(1711-42)");
    EXPECT_EQ(Catalogue::ChannelDefaultTimeoutMs, 10000);
}

TEST(CommandCatalogue, FeaturePairRowsInTheOrderTheChannelMakesThem) {
    // Nine features give eighteen rows, each Get directly followed by its Set. The expected size
    // is 115 for every pair, whichever record the pair carries.
    const std::vector<std::string> features = {"Resolution",         "CapturingMode",  "CapturingSettings",
                                               "TriggerMode",        "Timeout",        "ProcessingSettings",
                                               "OutputSettings",     "SupportedCapturingModes",
                                               "HardwareIdentification"};
    std::vector<Row> expected;
    for (const std::string& feature : features) {
        expected.push_back({"Get" + feature, 115, -2});
        expected.push_back({"Set" + feature, 115, -2});
    }
    EXPECT_EQ(FeatureRows(), expected);
}

TEST(CommandCatalogue, ChannelCountsIncludeTheBuiltIns) {
    // The five factory rows plus three built-in commands make 8. The device channel has 7 device,
    // 5 raw and 2 frame transfer commands, 18 from the feature pairs and the same three built-ins:
    // 35.
    EXPECT_EQ(Catalogue::FactoryChannelCommandCount, 8);
    EXPECT_EQ(Catalogue::DeviceChannelCommandCount, 35);
}

// Every name of a channel is accepted by one manager: no two rows of a channel share a name.
TEST(CommandCatalogue, EveryDeviceChannelNameRegistersOnceOnOneManager) {
    // RegisterServices is not called on this manager; the test needs nothing more than its answer
    // to each registration.
    auto manager = kel::Interprocess::CommandManager::Create(false, "CatalogueNamesOnly", 1000, false);
    int registered = 0;
    // Generic because each catalogue tuple has its own type. A refused command adds 0 and the loop
    // goes on, so the final sum shows how many were refused.
    const auto registerAll = [&](const auto& descriptors) {
        Catalogue::ForEach(descriptors, [&](const auto& descriptor) {
            registered += manager->RegisterCommand(Catalogue::MakeCommand(descriptor)) ? 1 : 0;
        });
    };
    registerAll(Catalogue::DeviceCommands);
    registerAll(Catalogue::RawCommands);
    registerAll(Catalogue::FrameTransferCommands);
    Catalogue::ForEach(Catalogue::FeaturePairs, [&](const auto& feature) {
        using Record = typename std::decay_t<decltype(feature)>::Record;
        // Both names of a pair get a command of the same type, made from the feature's record, so
        // the name is what tells them apart on the manager.
        for (const std::string& name : {Catalogue::GetCommandName(feature.Name), Catalogue::SetCommandName(feature.Name)})
            registered += manager->RegisterCommand(Catalogue::MakeFeatureCommand<Record>(name)) ? 1 : 0;
    });
    // 35 on a connected channel: these 32 and the three built-ins.
    EXPECT_EQ(registered, 12 + 2 + 18);
}

}  // namespace
