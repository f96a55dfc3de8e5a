// Feature command pairs between two processes: the peer (this binary re-launched) keeps nine features behind
// serving pairs, as a control application would; the test's client pairs write and read them through the
// device channel's commands and mirror the answers into their own features.
#include "Common/InterprocessTools/InterprocessCommandManager.h"
#include "NewTavikAPI/internal/TavikCommunicationFeatureCommands.h"
#include "FeatureTestSupport.h"

#include <signal.h>

#include <iostream>
#include <sstream>
#include <tuple>

namespace kel {
namespace api {
namespace {

using Access = ::kel::test::FeatureAccess;
using kel::Interprocess::CommandManager;
using kel::Interprocess::OperationTimeout;
namespace Catalogue = TavikCommandCatalogue;

// The expected messages join this text and the status name with nothing between them, so a timeout
// reads "...Tavik ControlTimeout".
const std::string CommunicationProblem = "Communication Problem Between API and Tavik Control";

// Two distinct values of each feature type and a text that tells them apart.
std::string Text(const TavikSize& v) { return std::to_string(v.Width) + "x" + std::to_string(v.Height); }
// Compares modes by their resolution alone; a mode of 800 by 600 reads "mode 800x600".
std::string Text(const TavikCapturingMode& v) { return "mode " + Text(v.Resolution); }
// Both multipliers enter the text, so a record that swaps or loses one of them shows up: 2 and 3
// give "2/3", not "3/2".
std::string Text(const TavikCapturingSettings& v) {
    return std::to_string(v.ShutterMultiplier) + "/" + std::to_string(v.ScanMultiplier);
}
std::string Text(const TavikTriggerMode& v) { return "trigger '" + static_cast<std::string>(v) + "'"; }
std::string Text(const TavikTimeout& v) { return "timeout " + std::to_string(static_cast<int>(v)); }
std::string Text(const TavikProcessingSettings& v) { return "confidence " + std::to_string(v.Confidence); }
// Writes one digit for each flag in a fixed order, so the position of a wrong digit in a failure
// message tells which flag went astray.
std::string Text(const FrameOutputSettings& v) {
    std::ostringstream out;
    out << "flags " << v.SendPointCloud << v.SendNormalMap << v.SendDepthMap << v.SendConfidenceMap << v.SendTexture;
    return out.str();
}
// The order and the number of modes are part of the text: two modes give "modes mode 640x480 mode
// 1280x960", and an empty list gives just "modes".
std::string Text(const std::vector<TavikCapturingMode>& v) {
    std::string text = "modes";
    for (const TavikCapturingMode& mode : v) text += " " + Text(mode);
    return text;
}
// The quotes keep an empty string visible in a failure message, as ''.
std::string Text(const std::string& v) { return "'" + v + "'"; }

// Fields other than the resolution keep the defaults of the type.
TavikCapturingMode Mode(int width, int height) {
    TavikCapturingMode mode;
    mode.Resolution.Width = width;
    mode.Resolution.Height = height;
    return mode;
}

// Declared without a body on purpose: a feature type in the catalogue that has no specialisation
// below stops the build instead of going untested.
template <class T>
struct Samples;
template <>
struct Samples<TavikSize> {
    static TavikSize First() { return Mode(640, 480).Resolution; }
    static TavikSize Second() { return Mode(1280, 960).Resolution; }
};
template <>
struct Samples<TavikCapturingMode> {
    static TavikCapturingMode First() { return Mode(800, 600); }
    static TavikCapturingMode Second() { return Mode(1600, 1200); }
};
template <>
struct Samples<TavikCapturingSettings> {
    static TavikCapturingSettings First() {
        TavikCapturingSettings value;
        value.ShutterMultiplier = 2;
        value.ScanMultiplier = 3;
        return value;
    }
    // ScanMultiplier stays at its default here while First() sets it to 3, so a write of this
    // sample after First() must also carry a field that was not touched.
    static TavikCapturingSettings Second() {
        TavikCapturingSettings value;
        value.ShutterMultiplier = 4;
        return value;
    }
};
template <>
struct Samples<TavikTriggerMode> {
    static TavikTriggerMode First() { return TavikTriggerMode::Software; }
    static TavikTriggerMode Second() { return TavikTriggerMode::Hardware; }
};
template <>
struct Samples<TavikTimeout> {
    static TavikTimeout First() { return TavikTimeout(1500); }
    // The named value takes the same path through the record as a plain number of milliseconds
    // does.
    static TavikTimeout Second() { return TavikTimeout::Infinity; }
};
template <>
struct Samples<TavikProcessingSettings> {
    static TavikProcessingSettings First() {
        TavikProcessingSettings value;
        value.Confidence = 0.25;
        return value;
    }
    static TavikProcessingSettings Second() {
        TavikProcessingSettings value;
        value.Confidence = 0.75;
        return value;
    }
};
template <>
struct Samples<FrameOutputSettings> {
    // The two samples switch off different flags and leave the others at their defaults, so a
    // mix-up between flags changes the text.
    static FrameOutputSettings First() {
        FrameOutputSettings value;
        value.SendNormalMap = false;
        value.SendTexture = false;
        return value;
    }
    static FrameOutputSettings Second() {
        FrameOutputSettings value;
        value.SendPointCloud = false;
        return value;
    }
};
template <>
struct Samples<std::vector<TavikCapturingMode>> {
    // Two entries here and one in Second(), so the second write has to shrink the list held by the
    // receiver; appending to it or overwriting in place would leave a stale entry.
    static std::vector<TavikCapturingMode> First() { return {Mode(640, 480), Mode(1280, 960)}; }
    static std::vector<TavikCapturingMode> Second() { return {Mode(2048, 1536)}; }
};
template <>
struct Samples<std::string> {
    static std::string First() { return "1711-0042"; }
    static std::string Second() { return "scanner-b"; }
};

// A feature kept locally (no owner): readable and, unless readOnly, writable.
template <class T>
std::unique_ptr<TavikFeature<T>> MakeLocalFeature(const std::string& name, bool readOnly = false) {
    // The getter and setter work on the feature's own stored value, which makes it act as the
    // device: what a serving pair writes here is what a later read returns.
    auto feature = Access::MakeFeature<T>(name);
    Access::Bind<T>(
        *feature, [](TavikFeature<T>& self) { return self.GetStoredValue(); },
        [](const T& value, TavikFeature<T>& self) {
            Access::SetStoredValue(self, value);
            return true;
        });
    // A read-only feature still has its setter bound. The refusal comes from the missing write
    // access, which gives "Feature can not be set" before the setter runs, while SetStoredValue
    // can still fill the feature.
    Access::Enable(*feature, true, !readOnly);
    return feature;
}

// The nine features of a device with a pair each, built from the catalogue's list.
template <class Descriptors>
struct FeaturePairsOf;
// Unpacks the descriptor types of the catalogue's tuple into D, so a pair added to the catalogue
// is created and tested here without further code, provided its value type has Samples and a Text
// overload.
template <class... D>
struct FeaturePairsOf<std::tuple<D...>> {
    template <class Descriptor>
    struct Entry {
        using T = typename Descriptor::Value;
        using I = typename Descriptor::Record;
        std::unique_ptr<TavikFeature<T>> Feature;
        // Built on *Feature, so it is declared after it: members are destroyed in reverse order,
        // and the pair goes before the feature it refers to.
        std::unique_ptr<TavikCommunicationFeatureCommands<T, I>> Pair;
    };
    std::tuple<Entry<D>...> Entries;

    // Client and server build the same set of pairs from the same list and differ in isServer, so
    // the names on both sides agree. The entries start out empty and are filled in place.
    FeaturePairsOf(bool isServer, const std::shared_ptr<CommandManager>& manager, bool readOnly) {
        std::apply(
            [&](auto&... entry) {
                // The fold below runs over the comma operator, which evaluates from left to right,
                // so index++ gives the first name to the first entry and so on. The same rule
                // makes each Feature exist before its Pair is built on it.
                std::size_t index = 0;
                // std::get looks each descriptor up by its type, which compiles as long as no
                // descriptor type occurs twice in the tuple.
                const std::string names[] = {std::get<D>(Catalogue::FeaturePairs).Name...};
                ((entry.Feature = MakeLocalFeature<typename std::decay_t<decltype(entry)>::T>(names[index++], readOnly),
                  entry.Pair = std::make_unique<TavikCommunicationFeatureCommands<
                      typename std::decay_t<decltype(entry)>::T, typename std::decay_t<decltype(entry)>::I>>(
                      isServer, manager, *entry.Feature)),
                 ...);
            },
            Entries);
    }
};
using DevicePairs = FeaturePairsOf<std::decay_t<decltype(Catalogue::FeaturePairs)>>;

// Peer: serves the nine pairs on channel args[0] ("readonly" in args[1]: every feature refuses writes and holds
// the Second() sample; "bare": no pairs at all). Ends when the test kills it.
KEL_TEST_ROLE(feature_server) {
    // The mode is optional, whereas the channel name is not: args.at(0) throws when it is absent.
    const std::string mode = args.size() > 1 ? args[1] : "";
    auto manager = CommandManager::Create(true, args.at(0), OperationTimeout(5000), false);
    // Declared after the manager so that the pairs are destroyed first, and left null in "bare"
    // mode, where the manager runs without feature commands.
    std::unique_ptr<DevicePairs> pairs;
    if (mode != "bare") {
        pairs = std::make_unique<DevicePairs>(true, manager, mode == "readonly");
        // The samples are stored directly because a normal write would be refused by these
        // features. A client that sends First() can then recognise Second() in the answer as the
        // peer's own value.
        if (mode == "readonly")
            std::apply(
                [](auto&... entry) {
                    (Access::SetStoredValue(
                         *entry.Feature, Samples<typename std::decay_t<decltype(entry)>::T>::Second()),
                     ...);
                },
                pairs->Entries);
    }
    // Comes after the pairs are built and their values filled in, so a client that gets through
    // finds them complete. A failure ends the process with code 2 and without "ready", which makes
    // Connect fail.
    if (!manager->RegisterServices()) return 2;
    // The flush by std::endl matters: output to a pipe is buffered, and the test would otherwise
    // wait for a word that is still in this process.
    std::cout << "ready" << std::endl;
    // The condition is never true, so this only keeps the process alive; the limit of 60 seconds
    // ends a peer that nobody has killed.
    kel::test::WaitUntil([] { return false; }, std::chrono::seconds(60), std::chrono::milliseconds(100));
    return 0;
}

// Holds the peer process and the client manager. A test calls Connect, then builds its client
// pairs on the manager, then calls Register, and after that uses the pairs directly rather than
// through the features' own GetValue and SetValue.
class FeatureCommandPairs : public test::IpcTest {
protected:
    FeatureCommandPairs() : IpcTest("kfcp") {}

    // Starts the peer in mode and connects a client manager with the given default timeout.
    void Connect(const std::string& mode, long long timeoutMs = 5000) {
        // The channel name is handed to the peer as an argument, so both processes meet on the
        // name of this test.
        server = std::make_unique<test::PeerProcess>("feature_server", std::vector<std::string>{IpcName(), mode});
        // The client is created after the peer reports ready; otherwise the outcome would depend
        // on how fast the other process starts. The peer's output is added to the failure text.
        ASSERT_TRUE(server->WaitForOutput("ready")) << server->Output();
        client = CommandManager::Create(false, IpcName(), OperationTimeout(timeoutMs), false);
    }
    // Kept apart from Connect so that a test can create its pairs on the manager in between.
    void Register() { ASSERT_TRUE(client->RegisterServices()); }

    // The client is let go while the peer still runs, then the peer, and the base class cleans up
    // last. Either pointer may be null, as in the test that never calls Connect.
    void TearDown() override {
        client.reset();
        server.reset();
        IpcTest::TearDown();
    }

    std::unique_ptr<test::PeerProcess> server;
    std::shared_ptr<CommandManager> client;
};

TEST_F(FeatureCommandPairs, EveryTypeIsWrittenAndReadBackThroughThePeer) {
    Connect("");
    // The client features are writable as well, so a refusal could not come from this side
    // unnoticed.
    DevicePairs pairs(false, client, false);
    Register();
    std::apply(
        [](auto&... entry) {
            // The outer lambda receives the entries as a pack; this inner one has a single entry,
            // and so a single T, for each round.
            const auto roundTrip = [](auto& entry) {
                using T = typename std::decay_t<decltype(entry)>::T;
                TavikFeature<T>& feature = *entry.Feature;
                SCOPED_TRACE(feature.GetName());
                EXPECT_TRUE(entry.Pair->isInitiated());
                // First() is followed by Second(), so the second round must replace a value that
                // the peer already holds; a peer stuck on its first value would fail here.
                for (const T& value : {Samples<T>::First(), Samples<T>::Second()}) {
                    EXPECT_TRUE(entry.Pair->Set(value, feature)) << feature.GetLastErrorMessage();
                    EXPECT_EQ(feature.GetLastErrorMessage(), "");
                    EXPECT_EQ(Text(feature.GetStoredValue()), Text(value)) << "the answered stored value is kept";
                    // Wipes the local copy so that the read has to fetch the value from the peer.
                    // For the resolution, 640x480 is written, the local copy goes back to a
                    // default TavikSize, and Get must bring 640x480 back.
                    Access::SetStoredValue(feature, T());
                    EXPECT_EQ(Text(entry.Pair->Get(feature)), Text(value));
                    EXPECT_EQ(feature.GetLastErrorMessage(), "");
                    EXPECT_EQ(Text(feature.GetStoredValue()), Text(value));
                }
            };
            (roundTrip(entry), ...);
        },
        pairs.Entries);
}

// A serving side that refuses: Success on the wire, the peer's result, message and stored value on the feature.
TEST_F(FeatureCommandPairs, APeerThatRefusesAWriteLeavesItsMessageAndItsStoredValue) {
    Connect("readonly");
    DevicePairs pairs(false, client, false);
    Register();
    std::apply(
        [](auto&... entry) {
            const auto refused = [](auto& entry) {
                using T = typename std::decay_t<decltype(entry)>::T;
                TavikFeature<T>& feature = *entry.Feature;
                SCOPED_TRACE(feature.GetName());
                // The local feature would accept First(), so the false result is the peer's
                // answer.
                EXPECT_FALSE(entry.Pair->Set(Samples<T>::First(), feature));
                EXPECT_EQ(feature.GetLastErrorMessage(), "Feature can not be set");
                // Neither the value just sent nor the old local one remains: the client feature
                // takes over Second(), which the peer put in place at its start and sent back with
                // the refusal.
                EXPECT_EQ(Text(feature.GetStoredValue()), Text(Samples<T>::Second()));
            };
            (refused(entry), ...);
        },
        pairs.Entries);
}

TEST_F(FeatureCommandPairs, ASecondPairOfTheSameNameIsNotInitiatedAndSendsNothing) {
    Connect("");
    // Both pairs below share this feature and hence its name, and both sit on the same manager, so
    // the second one finds the name taken.
    auto feature = MakeLocalFeature<TavikCapturingSettings>("CapturingSettings");
    TavikCommunicationFeatureCommands<TavikCapturingSettings, TavikCapturingSettingsInternal> first(false, client,
                                                                                                    *feature);
    TavikCommunicationFeatureCommands<TavikCapturingSettings, TavikCapturingSettingsInternal> second(false, client,
                                                                                                     *feature);
    Register();
    EXPECT_TRUE(first.isInitiated());
    EXPECT_FALSE(second.isInitiated());
    // Leaves 2/3 on the peer and in the local feature as the reference for the checks below.
    ASSERT_TRUE(first.Set(Samples<TavikCapturingSettings>::First(), *feature));

    // Second() has 4 as its shutter multiplier, so it would be noticed if it reached the peer or
    // the local feature.
    EXPECT_FALSE(second.Set(Samples<TavikCapturingSettings>::Second(), *feature));
    EXPECT_EQ(feature->GetLastErrorMessage(), "Not Initiated!");
    // A pair that is not initiated answers a read with a default value, not with the stored one,
    // and leaves the stored value alone.
    EXPECT_EQ(Text(second.Get(*feature)), Text(TavikCapturingSettings()));
    EXPECT_EQ(feature->GetLastErrorMessage(), "Not Initiated!");
    EXPECT_EQ(Text(feature->GetStoredValue()), Text(Samples<TavikCapturingSettings>::First()));
    // Asks the peer itself through the working pair: it still holds 2/3, so the refused write did
    // not get there.
    EXPECT_EQ(Text(first.Get(*feature)), Text(Samples<TavikCapturingSettings>::First())) << "nothing was sent";
}

// Failed exchanges: the status text after the communication-problem text; the stored value stays as it was.
TEST_F(FeatureCommandPairs, APeerWithoutTheCommandGivesTheUnknownCommandStatus) {
    Connect("bare");
    auto feature = MakeLocalFeature<std::string>("HardwareIdentification");
    TavikCommunicationFeatureCommands<std::string, HardwareIdentificationInternal> pair(false, client, *feature);
    Register();
    // A marker that differs from both the value written and the empty default, so any change of
    // the stored value by a failed exchange can be told apart.
    Access::SetStoredValue(*feature, std::string("kept"));
    EXPECT_FALSE(pair.Set("changed", *feature));
    EXPECT_EQ(feature->GetLastErrorMessage(), CommunicationProblem + "UnknownCommand");
    EXPECT_EQ(feature->GetStoredValue(), "kept");
    // A failed read returns a default-constructed value; the kept one remains available through
    // GetStoredValue.
    EXPECT_EQ(pair.Get(*feature), "");
    EXPECT_EQ(feature->GetLastErrorMessage(), CommunicationProblem + "UnknownCommand");
    EXPECT_EQ(feature->GetStoredValue(), "kept");
}

TEST_F(FeatureCommandPairs, APeerThatDoesNotAnswerInTimeGivesTheTimeoutStatus) {
    // The client waits 300 ms instead of 5000, which keeps the test short since the peer is going
    // to stay silent.
    Connect("", 300);
    auto feature = MakeLocalFeature<TavikTimeout>("Timeout");
    TavikCommunicationFeatureCommands<TavikTimeout, TavikTimeoutInternal> pair(false, client, *feature);
    Register();
    Access::SetStoredValue(*feature, TavikTimeout(250));
    // A stopped process still exists and keeps its channel, so the request goes out and is left
    // unanswered. Killing the peer would test a lost connection instead.
    server->Signal(SIGSTOP);
    // A signal takes effect with some delay; without this wait the peer might still answer the
    // write.
    ASSERT_TRUE(test::WaitUntilStopped(server->Pid()));
    EXPECT_FALSE(pair.Set(TavikTimeout(900), *feature));
    EXPECT_EQ(feature->GetLastErrorMessage(), CommunicationProblem + "Timeout");
    // Holds 250 from before the call and not 900: the value is not taken over until an answer
    // arrives.
    EXPECT_EQ(static_cast<int>(feature->GetStoredValue()), 250);
    // The stored value set above made the feature initiated, and a failed exchange does not take
    // that back.
    EXPECT_TRUE(feature->isInitiated());
}

TEST_F(FeatureCommandPairs, WithoutAConnectionTheStatusTextNamesIt) {
    // Connect is not called, so no peer serves this channel and the manager has nothing to send
    // to.
    auto manager = CommandManager::Create(false, IpcName(), OperationTimeout(500), false);
    auto feature = MakeLocalFeature<TavikSize>("Resolution");
    TavikCommunicationFeatureCommands<TavikSize, TavikSizeInternal> pair(false, manager, *feature);
    // Being initiated concerns the pair's place on its manager and needs no connection, so the
    // read below fails for the channel and not with "Not Initiated!".
    ASSERT_TRUE(pair.isInitiated());
    Access::SetStoredValue(*feature, Samples<TavikSize>::First());
    EXPECT_EQ(Text(pair.Get(*feature)), Text(TavikSize()));
    EXPECT_EQ(feature->GetLastErrorMessage(), CommunicationProblem + "NoOutputChannel");
    EXPECT_EQ(Text(feature->GetStoredValue()), Text(Samples<TavikSize>::First()));
}

}  // namespace
}  // namespace api
}  // namespace kel
