// The setting value types, the device list and status types and the version: conversions, texts, defaults.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "FeatureTestSupport.h"
#include "NewTavikAPI/TavikDeviceTypes.h"
#include "NewTavikAPI/TavikFeatureTypes.h"
#include "NewTavikAPI/TavikVersion.h"

namespace kel {
namespace api {
namespace {

// ---------------------------------------------------------------------------------------------------------
// TavikTimeout

struct TimeoutTextCase {
    // One text with what must come of it: the result of the assignment, the number held afterwards
    // and the text that number converts to. The last can differ from the input, as "0" comes back
    // as "ZeroTimeout".
    std::string text;
    bool accepted;
    int value;
    std::string textBack;
};

TEST(TavikTimeoutTest, TextConversionTable) {
    // Names must match in case, while numbers are read leniently: leading blanks and a plus sign
    // are skipped and the rest after the digits is ignored, so "  12abc" gives 12. Negative
    // numbers down to -3 are the named values, hence "-1" reads back as "Infinity"; "-5" lies
    // below them and is refused. The last row passes the length 3 explicitly to keep the null
    // character inside the string; reading stops there and yields 5.
    const TimeoutTextCase cases[] = {
        {"250", true, 250, "250"},
        {"0", true, 0, "ZeroTimeout"},
        {"ZeroTimeout", true, 0, "ZeroTimeout"},
        {"Infinity", true, -1, "Infinity"},
        {"LastStored", true, -2, "LastStored"},
        {"Default", true, -3, "Default"},
        {"  12abc", true, 12, "12"},
        {"+7", true, 7, "7"},
        {"-1", true, -1, "Infinity"},
        {"-3", true, -3, "Default"},
        {"-5", false, -3, "Default"},
        {"", false, -3, "Default"},
        {"abc", false, -3, "Default"},
        {"infinity", false, -3, "Default"},
        {"2147483647", true, 2147483647, "2147483647"},
        {"2147483648", false, -3, "Default"},
        {"-2147483649", false, -3, "Default"},
        {"99999999999999999999999", false, -3, "Default"},
        {std::string("5\0" "9", 3), true, 5, "5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("text '" + c.text + "'");
        // Starting from Infinity (-1) shows that a refused text does not keep the old value but
        // sets Default (-3).
        TavikTimeout assigned(TavikTimeout::Infinity);
        bool accepted = false;
        // The inner assignment yields the bool that the outer one stores. Texts beyond the int
        // range, such as "2147483648", must be reported through that bool and not through an
        // exception.
        EXPECT_NO_THROW(accepted = (assigned = c.text));
        EXPECT_EQ(accepted, c.accepted);
        EXPECT_EQ(static_cast<int>(assigned), c.value);
        EXPECT_EQ(static_cast<std::string>(assigned), c.textBack);

        // A constructor has no way to report refusal, so a bad text is visible here just by the
        // value Default.
        TavikTimeout constructed(c.text);
        EXPECT_EQ(static_cast<int>(constructed), c.value);
    }
}

TEST(TavikTimeoutTest, IntConversionTable) {
    // Named values -1 to -3 are accepted but are not numbers to isNum; from 0 up to the highest
    // int they are. Anything below -3 is refused and leaves Default, so -4 ends as -3 and isNum is
    // false.
    const struct {
        int in;
        bool accepted;
        int value;
        bool isNum;
    } cases[] = {
        {250, true, 250, true},   {0, true, 0, true},       {-1, true, -1, false},
        {-2, true, -2, false},    {-3, true, -3, false},    {-4, false, -3, false},
        {-7, false, -3, false},   {std::numeric_limits<int>::min(), false, -3, false},
        {std::numeric_limits<int>::max(), true, std::numeric_limits<int>::max(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        TavikTimeout assigned;
        EXPECT_EQ(assigned = c.in, c.accepted);
        EXPECT_EQ(static_cast<int>(assigned), c.value);
        EXPECT_EQ(assigned.isNum(), c.isNum);
        EXPECT_EQ(static_cast<int>(TavikTimeout(c.in)), c.value);
    }
}

TEST(TavikTimeoutTest, ValuesAndComparisons) {
    EXPECT_EQ(static_cast<int>(TavikTimeout()), TavikTimeout::Default);
    EXPECT_EQ(static_cast<std::string>(TavikTimeout(TavikTimeout::Default)), "Default");
    EXPECT_EQ(static_cast<std::string>(TavikTimeout(TavikTimeout::LastStored)), "LastStored");
    EXPECT_FALSE(TavikTimeout(TavikTimeout::Default).isNum());
    EXPECT_FALSE(TavikTimeout(TavikTimeout::LastStored).isNum());

    TavikTimeout timeout(250);
    EXPECT_TRUE(timeout == 250);
    EXPECT_TRUE(timeout == TavikTimeout(250));
    EXPECT_FALSE(timeout == TavikTimeout::Infinity);
    // A single equals sign on purpose: the assignment itself returns whether the value was
    // accepted. The next line then compares.
    EXPECT_TRUE(timeout = TavikTimeout::Infinity);
    EXPECT_TRUE(timeout == TavikTimeout::Infinity);
}

// ---------------------------------------------------------------------------------------------------------
// TavikTriggerMode and TavikTriggerSignalMode

TEST(TavikTriggerModeTest, TextConversionTable) {
    // Unlike the timeout, the mode demands the exact text: other case or a blank at either end is
    // refused. "NoValue" and "" leave the same value but differ in the result, accepted for the
    // first and refused for the second.
    const struct {
        std::string text;
        bool accepted;
        TavikTriggerMode::Value value;
    } cases[] = {
        {"Freerun", true, TavikTriggerMode::Freerun}, {"Software", true, TavikTriggerMode::Software},
        {"Hardware", true, TavikTriggerMode::Hardware}, {"NoValue", true, TavikTriggerMode::NoValue},
        {"hardware", false, TavikTriggerMode::NoValue}, {"", false, TavikTriggerMode::NoValue},
        {" Hardware", false, TavikTriggerMode::NoValue}, {"Hardware ", false, TavikTriggerMode::NoValue},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("text '" + c.text + "'");
        // Starts from a real mode, so a refused text is seen to reset it to NoValue.
        TavikTriggerMode mode(TavikTriggerMode::Software);
        EXPECT_EQ(mode = c.text, c.accepted);
        EXPECT_EQ(static_cast<TavikTriggerMode::Value>(mode), c.value);
    }
}

TEST(TavikTriggerModeTest, ValueAndIntToText) {
    // Integers are taken over unchecked, in contrast to the timeout: 7 is accepted and kept as 7.
    // Just 0, 1 and 2 have a text; the others give an empty one.
    const struct {
        int value;
        std::string text;
    } cases[] = {{0, "Freerun"}, {1, "Software"}, {2, "Hardware"}, {3, ""}, {7, ""}, {-1, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        TavikTriggerMode mode;
        EXPECT_TRUE(mode = c.value);
        // Value has int as its underlying type: an unnamed int is still a defined Value (checked by UBSan).
        EXPECT_EQ(static_cast<int>(static_cast<TavikTriggerMode::Value>(mode)), c.value);
        EXPECT_EQ(static_cast<std::string>(mode), c.text);
    }
    EXPECT_EQ(static_cast<TavikTriggerMode::Value>(TavikTriggerMode()), TavikTriggerMode::NoValue);
    EXPECT_EQ(static_cast<std::string>(TavikTriggerMode()), "");

    // An unnamed int written as text and read back gives NoValue, refused.
    TavikTriggerMode unnamed(7);
    TavikTriggerMode back;
    // The text of 7 is "", which the conversion from text refuses, so the number is lost on the
    // way.
    EXPECT_FALSE(back = static_cast<std::string>(unnamed));
    EXPECT_EQ(static_cast<TavikTriggerMode::Value>(back), TavikTriggerMode::NoValue);

    TavikTriggerMode copy;
    // Assigning another mode also reports success as a bool.
    EXPECT_TRUE(copy = TavikTriggerMode(TavikTriggerMode::Hardware));
    EXPECT_EQ(static_cast<TavikTriggerMode::Value>(copy), TavikTriggerMode::Hardware);
}

TEST(TavikTriggerSignalModeTest, ConversionTable) {
    // NoValue does not survive a round trip as accepted text: "NoValue" is taken, its text back is
    // "", and "" is refused, though the value stays NoValue.
    const struct {
        std::string text;
        bool accepted;
        TavikTriggerSignalMode::Value value;
        std::string textBack;
    } cases[] = {
        {"Rising", true, TavikTriggerSignalMode::Rising, "Rising"},
        {"Falling", true, TavikTriggerSignalMode::Falling, "Falling"},
        {"NoValue", true, TavikTriggerSignalMode::NoValue, ""},
        {"rising", false, TavikTriggerSignalMode::NoValue, ""},
        {"", false, TavikTriggerSignalMode::NoValue, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("text '" + c.text + "'");
        TavikTriggerSignalMode mode(TavikTriggerSignalMode::Falling);
        EXPECT_EQ(mode = c.text, c.accepted);
        EXPECT_EQ(static_cast<TavikTriggerSignalMode::Value>(mode), c.value);
        EXPECT_EQ(static_cast<std::string>(mode), c.textBack);
    }
    EXPECT_EQ(static_cast<TavikTriggerSignalMode::Value>(TavikTriggerSignalMode()), TavikTriggerSignalMode::NoValue);
    TavikTriggerSignalMode mode;
    EXPECT_TRUE(mode = TavikTriggerSignalMode::Rising);
    EXPECT_EQ(static_cast<std::string>(mode), "Rising");
}

// ---------------------------------------------------------------------------------------------------------
// Records

TEST(SettingRecordsTest, DefaultsAndEquality) {
    EXPECT_EQ(TavikCapturingSettings().ShutterMultiplier, 1);
    EXPECT_EQ(TavikCapturingSettings().ScanMultiplier, 1);
    EXPECT_EQ(TavikCapturingMode().Resolution.Width, 0);
    EXPECT_EQ(TavikCapturingMode().Resolution.Height, 0);
    EXPECT_TRUE(TavikCapturingMode() == TavikCapturingMode());
    // One differing field must be enough to make two records unequal; here it is the resolution,
    // below the scan multiplier.
    TavikCapturingMode mode;
    mode.Resolution = TavikSize(640, 480);
    EXPECT_FALSE(mode == TavikCapturingMode());
    TavikCapturingSettings settings;
    settings.ScanMultiplier = 2;
    EXPECT_FALSE(settings == TavikCapturingSettings());

    EXPECT_EQ(TavikProcessingSettings().Confidence, -1.0);
    EXPECT_TRUE(TavikProcessingSettings() == TavikProcessingSettings());
    TavikProcessingSettings nan;
    // NaN equals nothing, not even itself, so a record holding it compares unequal to itself. Code
    // that looks for changed settings by comparison would see a change each time.
    nan.Confidence = std::nan("");
    EXPECT_FALSE(nan == nan);

    const FrameOutputSettings defaults;
    EXPECT_TRUE(defaults.SendPointCloud && defaults.SendNormalMap && defaults.SendDepthMap &&
                defaults.SendConfidenceMap && defaults.SendTexture);
    EXPECT_TRUE(defaults == FrameOutputSettings());
    // Pointers to members let the loop switch off one flag at a time. If the comparison left out a
    // flag, the pass for that flag would find the records equal. A new flag has to be added to
    // this list to be covered.
    bool FrameOutputSettings::*const flags[] = {&FrameOutputSettings::SendPointCloud, &FrameOutputSettings::SendNormalMap,
                                                &FrameOutputSettings::SendDepthMap,
                                                &FrameOutputSettings::SendConfidenceMap, &FrameOutputSettings::SendTexture};
    for (auto flag : flags) {
        FrameOutputSettings changed;
        changed.*flag = false;
        EXPECT_FALSE(changed == defaults);
    }
}

TEST(SettingRecordsTest, PackedLayout) {
    // The sizes are the bare sums of the fields: two 4-byte integers, one 8-byte double, five
    // one-byte flags.
    EXPECT_EQ(sizeof(TavikCapturingSettings), 8u);
    EXPECT_EQ(sizeof(TavikProcessingSettings), 8u);
    EXPECT_EQ(sizeof(FrameOutputSettings), 5u);
    EXPECT_EQ(sizeof(TavikTriggerMode), 4u);
    EXPECT_EQ(sizeof(TavikTriggerSignalMode), 4u);
    EXPECT_EQ(sizeof(TavikTimeout), 4u);
    EXPECT_EQ(alignof(TavikProcessingSettings), 1u);
    // One byte for the flag plus eight for the settings makes 9. With the usual 8-byte alignment
    // of a double, seven bytes of padding would follow the flag and the size would be 16.
    struct Outer {
        bool flag;
        TavikProcessingSettings settings;
    };
    EXPECT_EQ(sizeof(Outer), 9u) << "a packed record starts right after what precedes it";

    // All seven are packed: none asks for more than byte alignment.
    EXPECT_EQ(alignof(TavikCapturingMode), 1u);
    EXPECT_EQ(alignof(TavikCapturingSettings), 1u);
    EXPECT_EQ(alignof(FrameOutputSettings), 1u);
    EXPECT_EQ(alignof(TavikTriggerMode), 1u);
    EXPECT_EQ(alignof(TavikTriggerSignalMode), 1u);
    EXPECT_EQ(alignof(TavikTimeout), 1u);
}

// The values travel as raw bytes: each one's bytes, written out from offsets of our own (little-endian).
TEST(SettingRecordsTest, RawBytesFollowTheFieldOrder) {
    using Bytes = std::vector<unsigned char>;
    // Reading any object through unsigned char is allowed by the language. The length comes from
    // sizeof, so padding would show up as additional bytes.
    auto raw = [](const auto& value) {
        const auto* begin = reinterpret_cast<const unsigned char*>(&value);
        return Bytes(begin, begin + sizeof(value));
    };
    TavikCapturingMode mode;
    // 640 is 0x0280 and 480 is 0x01E0, so the low bytes 0x80 and 0xE0 come first, width before
    // height.
    mode.Resolution = TavikSize(640, 480);
    TavikCapturingSettings settings;
    // Four different bytes make their order visible: 0x01020304 is stored as 04 03 02 01. The -2
    // in the next field becomes FE FF FF FF in two's complement.
    settings.ShutterMultiplier = 0x01020304;
    settings.ScanMultiplier = -2;
    TavikProcessingSettings processing;
    // As a 64-bit IEEE number 1.0 is 0x3FF0000000000000, so its two non-zero bytes come last, F0
    // before 3F.
    processing.Confidence = 1.0;
    FrameOutputSettings output;
    // With these three off, the bytes must read 1, 0, 1, 0, 0, which places point cloud and depth
    // map first and third.
    output.SendNormalMap = false;
    output.SendConfidenceMap = false;
    output.SendTexture = false;
    const struct {
        const char* name;
        Bytes actual;
        Bytes expected;
    } cases[] = {
        {"CapturingMode", raw(mode), {0x80, 0x02, 0, 0, 0xE0, 0x01, 0, 0}},
        {"CapturingSettings", raw(settings), {0x04, 0x03, 0x02, 0x01, 0xFE, 0xFF, 0xFF, 0xFF}},
        {"ProcessingSettings", raw(processing), {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
        {"OutputSettings", raw(output), {1, 0, 1, 0, 0}},
        {"TriggerMode", raw(TavikTriggerMode(TavikTriggerMode::Hardware)), {2, 0, 0, 0}},
        {"TriggerSignalMode", raw(TavikTriggerSignalMode(TavikTriggerSignalMode::Falling)), {1, 0, 0, 0}},
        {"Timeout", raw(TavikTimeout(250)), {0xFA, 0, 0, 0}},
        {"TimeoutDefault", raw(TavikTimeout()), {0xFD, 0xFF, 0xFF, 0xFF}},
    };
    // Comparing vectors checks the length along with the content, so a field added to a record
    // fails here too.
    for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
}

// ---------------------------------------------------------------------------------------------------------
// Device types

class DeviceTypesTest : public test::ConsoleLogTest {};

TEST_F(DeviceTypesTest, IntAndTextConversionTable) {
    // Zero is the one integer accepted here. The others, 1 included, are refused and leave 1,
    // which is why the second row has the value it was given and still reports false.
    const struct {
        int in;
        bool accepted;
        int value;
    } ints[] = {{0, true, 0}, {1, false, 1}, {-1, false, 1}, {5, false, 1}};
    for (const auto& c : ints) {
        SCOPED_TRACE(c.in);
        // Begins with the valid type, so a refused integer must visibly replace it.
        TavikDeviceType type(TavikDeviceType::TavikScanner);
        EXPECT_EQ(type = c.in, c.accepted);
        EXPECT_EQ(static_cast<int>(type), c.value);
        EXPECT_EQ(static_cast<int>(TavikDeviceType(c.in)), c.value);
    }
    // Here the text "NoValue" is refused, while the trigger modes accept it. The value is NoValue
    // either way.
    const struct {
        std::string text;
        bool accepted;
        TavikDeviceType::Value value;
    } texts[] = {{"TavikScanner", true, TavikDeviceType::TavikScanner},
                 {"tavikscanner", false, TavikDeviceType::NoValue},
                 {"", false, TavikDeviceType::NoValue},
                 {"NoValue", false, TavikDeviceType::NoValue}};
    for (const auto& c : texts) {
        SCOPED_TRACE("text '" + c.text + "'");
        TavikDeviceType type(TavikDeviceType::TavikScanner);
        EXPECT_EQ(type = c.text, c.accepted);
        EXPECT_EQ(static_cast<TavikDeviceType::Value>(type), c.value);
        EXPECT_EQ(static_cast<TavikDeviceType::Value>(TavikDeviceType(c.text)), c.value);
    }
    EXPECT_EQ(static_cast<TavikDeviceType::Value>(TavikDeviceType()), TavikDeviceType::NoValue);
    EXPECT_EQ(TavikDeviceType::TavikDeviceTypesCount, 1);
    EXPECT_EQ(TavikDeviceTypeName[0], "TavikScanner");
    // The name table has one entry more than there are types: index 1, equal to the count, holds
    // the empty name.
    EXPECT_EQ(TavikDeviceTypeName[1], "");
    // Has to come after the conversions above, as it reads what the log received since SetUp.
    // Conversion from a type to text does write, as the next test shows, so none may be added
    // before this line.
    EXPECT_EQ(NewConsoleText(), "") << "conversions to the type write nothing";
}

TEST_F(DeviceTypesTest, TextOfUnknownTypeWritesOneConsoleLinePerConversion) {
    EXPECT_EQ(static_cast<std::string>(TavikDeviceType(TavikDeviceType::TavikScanner)), "TavikScanner");
    EXPECT_EQ(CountOccurrences(NewConsoleText(), "Unknown TavikDeviceType."), 0u);
    EXPECT_EQ(static_cast<std::string>(TavikDeviceType()), "");
    EXPECT_EQ(static_cast<std::string>(TavikDeviceType(TavikDeviceType::Value(7))), "");
    // The text covers the whole test so far: none from the known type, one line each from the
    // default type and from 7, two together. The line break in the searched text also checks that
    // the line ends right after the message.
    const std::string log = NewConsoleText();
    EXPECT_EQ(CountOccurrences(log, "Unknown TavikDeviceType.\n"), 2u) << log;
}

TEST_F(DeviceTypesTest, DeviceInformationText) {
    TavikDeviceInformation information;
    // The brackets and the dash stay even when both parts are empty. Forming the text converts the
    // unknown type, which accounts for the single console line expected below.
    EXPECT_EQ(information.GetTypeHWIdentification(), "[]-()");
    EXPECT_FALSE(information.ConnectedToTavikControl());
    EXPECT_EQ(CountOccurrences(NewConsoleText(), "Unknown TavikDeviceType."), 1u);

    information.Type = TavikDeviceType::TavikScanner;
    information.HWIdentification = "1711-0123";
    // The conversion to string has the same form as GetTypeHWIdentification.
    EXPECT_EQ(static_cast<std::string>(information), "[TavikScanner]-(1711-0123)");

    information.Type = TavikDeviceType::NoValue;
    EXPECT_EQ(information.GetTypeHWIdentification(), "[]-(1711-0123)");

    // Attached alone decides here: the device counts as connected to the control although Ready is
    // false.
    information.Status.Attached = true;
    information.Status.Ready = false;
    EXPECT_TRUE(information.ConnectedToTavikControl());
}

TEST(StatusTypesTest, AssignmentsCopyEveryFieldAndReturnTrue) {
    TavikStatus source;
    // Mixed values, so that a field copied into the wrong place can be noticed. The assignment
    // gives a bool and not a reference to the status, so it can stand directly in EXPECT_TRUE.
    source.Attached = true;
    source.Connected = false;
    source.Acquiring = true;
    TavikStatus status;
    EXPECT_TRUE(status = source);
    EXPECT_TRUE(status.Attached);
    EXPECT_FALSE(status.Connected);
    EXPECT_TRUE(status.Acquiring);

    TavikConnectionStatus connection;
    TavikConnectionStatus other;
    other.Attached = true;
    other.Ready = true;
    EXPECT_TRUE(connection = other);
    EXPECT_TRUE(connection.Attached);
    EXPECT_TRUE(connection.Ready);
}

TEST(VersionTest, Texts) {
    // The header is generated from the project version, which the build passes here as well.
    EXPECT_EQ(Version::getVersion<sw::Tavik>().toString(), KEL_PROJECT_VERSION);
    // The parentheses around the braces are needed, since the macro would otherwise take the
    // commas as separators of its arguments.
    EXPECT_EQ((Version{10, 0, 123}).toString(), "10.0.123");
    // The highest 32-bit unsigned number; printed as a signed one it would appear as -1.
    EXPECT_EQ((Version{4294967295u, 0, 1}).toString(), "4294967295.0.1");
}

TEST(PublishedConstantsTest, Values) {
    // Written as plain numbers, so that changing a constant fails here and is not carried along
    // silently. The two ON constants differ: 1 for the scanner, 0 for the camera.
    EXPECT_EQ(TAVIK_SCANNER_ON, 1);
    EXPECT_EQ(TAVIK_CAMERA_ON, 0);
    EXPECT_EQ(TAVIK_DEVICE_TYPES_COUNT, 1);
    EXPECT_EQ(TAVIK_OPERATION_TIMEOUT_DEFAULT, 10000);
}

}  // namespace
}  // namespace api
}  // namespace kel
