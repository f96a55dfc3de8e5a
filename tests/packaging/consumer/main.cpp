// A program that uses libTavikApi through its installed headers only: value types, a matrix and a frame saved
// as PLY, a device derived from TavikInterface with its features, functions run by a helper derived from
// TavikEventInterface (with Boost.Thread's futures), and the version. Exits with 0 when every check holds, else
// prints what failed.
#include <NewTavikAPI/TavikDataTypes.h>
#include <NewTavikAPI/TavikEvent.h>
#include <NewTavikAPI/TavikFeatureTypes.h>
#include <NewTavikAPI/TavikInterface.h>
#include <NewTavikAPI/TavikVersion.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace {

int failures = 0;

void Check(bool condition, const char* what) {
    if (!condition) {
        std::printf("failed: %s\n", what);
        ++failures;
    }
}

class Device : public kel::api::TavikInterface {
public:
    kel::api::PFrame GetFrame(kel::api::TavikTimeout) override { return nullptr; }
    kel::api::PFrame GetFrame(kel::api::TavikTimeout, double&, bool) override { return nullptr; }
    kel::api::PFrame GetSpecificFrame(int, kel::api::TavikTimeout) override { return nullptr; }
};

class Events : public kel::api::TavikEventInterface {};

struct ConsumerFault : std::runtime_error {
    ConsumerFault() : std::runtime_error("consumer fault") {}
};

// A function's exception reaches the program through the future with the type it was thrown with.
bool ThrowsConsumerFault(boost::unique_future<bool> future) {
    try {
        future.get();
    } catch (const ConsumerFault&) {
        return true;
    } catch (...) {
    }
    return false;
}

}  // namespace

int main() {
    Check(kel::Version::getVersion<kel::sw::Tavik>().toString() == EXPECTED_VERSION, "version");
    Check(kel::api::TavikSize(4, 3).Area() == 12, "TavikSize::Area");
    kel::api::TavikTimeout timeout;
    Check(timeout = std::string("Infinity"), "TavikTimeout from text");
    Check(static_cast<int>(timeout) == kel::api::TavikTimeout::Infinity, "TavikTimeout value");
    Check(kel::api::MatType<float>::TypeName == "float32", "MatType<float>::TypeName");

    auto frame = std::make_shared<kel::api::Frame>();
    frame->PointCloud.Resize(kel::api::TavikSize(4, 3));
    frame->PointCloud.At(1, 2)->z = 5;
    frame->DepthMap.Resize(kel::api::TavikSize(4, 3));
    Check(frame->GetResolution() == kel::api::TavikSize(4, 3), "Frame::GetResolution");
    kel::api::DepthMap32f channel;
    Check(frame->PointCloud.GetChannelCopy(channel, 2) && channel.At(1, 2)->Value == 5.0f, "Mat2D::GetChannelCopy");
    Check(frame->SaveAsPly("consumer.ply", false), "Frame::SaveAsPly");

    Device device;
    device.SetName("Consumer Device");
    Check(device.GetName() == "Consumer Device", "TavikInterface name");
    Check(device.Features.GetSupportedFeatures().empty(), "no feature enabled on a bare device");
    Check(!device.Timeout.CanGet() && device.Timeout.GetName() == "Timeout", "feature");
    Check(!device.StartAcquisition(), "StartAcquisition without a connection");

    Events events;
    Check(!events.ExecuteSyncParallel({[] { return true; }, [] { return false; }}), "ExecuteSyncParallel");
    boost::unique_future<bool> sequence = events.ExecuteAsync({[] { return true; }, [] { return true; }});
    Check(sequence.get(), "ExecuteAsync");
    Check(ThrowsConsumerFault(events.ExecuteAsyncAll({[]() -> bool { throw ConsumerFault(); }})),
          "ExecuteAsyncAll rethrows the function's exception");

    if (failures == 0) std::printf("libTavikApi consumer: all checks passed\n");
    return failures == 0 ? 0 : 1;
}
