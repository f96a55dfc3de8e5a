// The setting values of a device, in the module's class order (after the frames).
namespace kel {
namespace api {

class TavikCapturingMode {
public:
    TavikCapturingMode();
    TavikCapturingMode(const TavikCapturingMode& Other);
    bool operator==(const TavikCapturingMode& Other) const;
    TavikSize Resolution;
};

class TavikCapturingSettings {
public:
    TavikCapturingSettings();
    TavikCapturingSettings(const TavikCapturingSettings& Other);
    bool operator==(const TavikCapturingSettings& Other) const;
    int ShutterMultiplier;
    int ScanMultiplier;
};

class TavikStatus {
public:
    TavikStatus();
    bool Attached;
    bool Connected;
    bool Acquiring;
};

class TavikTriggerMode {
public:
    enum Value { Freerun = 0, Software = 1, Hardware = 2, NoValue = 3 };
    TavikTriggerMode(const Value& TriggerMode);
    TavikTriggerMode(const TavikTriggerMode& Other);
    TavikTriggerMode(const int& Other);
    TavikTriggerMode();
};

class TavikTriggerSignalMode {
public:
    enum Value { Rising = 0, Falling = 1, NoValue = 2 };
    TavikTriggerSignalMode(const Value& TriggerSignalMode);
    TavikTriggerSignalMode();
};

class TavikTimeout {
public:
    enum Value { ZeroTimeout = 0, Infinity = -1, LastStored = -2, Default = -3 };
    TavikTimeout(const Value& Timeout);
    TavikTimeout(const int& Timeout);
    TavikTimeout(const std::string& Timeout);
    TavikTimeout();
    bool operator==(const int& Other) const;
    bool operator==(const TavikTimeout& Other) const;
    bool operator==(const Value& Other) const;
    bool isNum() const;
};

}  // namespace api
}  // namespace kel

#define TAVIK_OPERATION_TIMEOUT_DEFAULT 10000

namespace kel {
namespace api {

class TavikProcessingSettings {
public:
    TavikProcessingSettings();
    bool operator==(const TavikProcessingSettings& Other) const;
    double Confidence;
};

class FrameOutputSettings {
public:
    FrameOutputSettings();
    FrameOutputSettings(const FrameOutputSettings& Other);
    bool operator==(const FrameOutputSettings& Other) const;
    bool SendPointCloud;
    bool SendNormalMap;
    bool SendDepthMap;
    bool SendConfidenceMap;
    bool SendTexture;
};

}  // namespace api
}  // namespace kel
