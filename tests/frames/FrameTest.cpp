// Frame::Empty and Frame::GetResolution over maps of matching and mismatching sizes.
#include "NewTavikAPI/TavikDataTypes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace kel::api;

// One row of the table: the sizes given to the five maps, then the expected results of Empty and
// GetResolution. The rows fill it by position, so the field order must match theirs.
struct ResolutionCase {
    std::string name;
    TavikSize pointCloud, normalMap, depthMap, confidenceMap, texture;  // 0 x 0 leaves the map empty
    bool empty;
    TavikSize resolution;
};

const TavikSize kNone(0, 0);
const TavikSize kVga(640, 480);
const TavikSize kQvga(320, 240);

class FrameResolution : public ::testing::TestWithParam<ResolutionCase> {};

TEST_P(FrameResolution, FollowsTheMapsThatHoldElements)
{
    const ResolutionCase& c = GetParam();
    Frame frame;
    // Only 0 x 0 skips the Resize. A size with one zero side, such as 5 x 0, is still applied and
    // leaves a map with a width but no elements. A failed ASSERT_TRUE leaves just this lambda, so
    // the checks below still run.
    auto fill = [](auto& map, const TavikSize& size) {
        if (size.Width != 0 || size.Height != 0) {
            ASSERT_TRUE(map.Resize(size));
        }
    };
    fill(frame.PointCloud, c.pointCloud);
    fill(frame.NormalMap, c.normalMap);
    fill(frame.DepthMap, c.depthMap);
    fill(frame.ConfidenceMap, c.confidenceMap);
    fill(frame.Texture, c.texture);

    EXPECT_EQ(frame.Empty(), c.empty);
    const TavikSize resolution = frame.GetResolution();
    EXPECT_EQ(resolution.Width, c.resolution.Width);
    EXPECT_EQ(resolution.Height, c.resolution.Height);
}

// The normal map counts for neither result: alone it leaves the frame empty, and its 320 x 240
// beside 640 x 480 maps changes nothing. Other maps that hold elements must agree, or the
// resolution is 0 x 0. A 5 x 0 cloud holds none, so the texture's 320 x 240 stands.
INSTANTIATE_TEST_SUITE_P(
    Maps, FrameResolution,
    ::testing::Values(
        ResolutionCase{"Default", kNone, kNone, kNone, kNone, kNone, true, kNone},
        ResolutionCase{"OnlyNormalMap", kNone, kVga, kNone, kNone, kNone, true, kNone},
        ResolutionCase{"PointCloudAndTexture", kVga, kNone, kNone, kNone, kVga, false, kVga},
        ResolutionCase{"DepthMapDiffers", kVga, kNone, kQvga, kNone, kVga, false, kNone},
        ResolutionCase{"ConfidenceDiffersLast", kVga, kNone, kVga, kQvga, kVga, false, kNone},
        ResolutionCase{"OnlyConfidence", kNone, kNone, kNone, TavikSize(100, 50), kNone, false, TavikSize(100, 50)},
        ResolutionCase{"NormalMapOfOtherSizeIgnored", kVga, kQvga, kVga, kVga, kVga, false, kVga},
        ResolutionCase{"ZeroRowsMapSkipped", TavikSize(5, 0), kNone, kNone, kNone, kQvga, false, kQvga},
        ResolutionCase{"TextureFirstDecidesWithoutCloud", kNone, kNone, kQvga, kNone, kVga, false, kNone}),
    [](const ::testing::TestParamInfo<ResolutionCase>& info) { return info.param.name; });

TEST(Frame, NewFrameAndCopies)
{
    const Frame frame;
    EXPECT_FALSE(frame.Successful);
    EXPECT_EQ(frame.Info.SensorZAxis, Point3_64f(0, 0, 1));
    EXPECT_TRUE(frame.PointCloud.Empty() && frame.NormalMap.Empty() && frame.Texture.Empty());

    Frame original;
    original.Info.FrameIndex = 42;
    // TavikSize takes width first, At takes the row first: 4 x 3 ends at At(2, 3).
    ASSERT_TRUE(original.DepthMap.Resize(TavikSize(4, 3)));
    *original.DepthMap.At(2, 3) = 7.5f;
    const Frame copy = original;  // deep: the copy owns its maps
    EXPECT_NE(copy.DepthMap.GetDataPtr(), original.DepthMap.GetDataPtr());
    EXPECT_EQ(float(*copy.DepthMap.At(2, 3)), 7.5f);
    EXPECT_EQ(copy.Info.FrameIndex, 42u);
    // Only the depth map holds elements here, so the width of 4 comes from it.
    EXPECT_EQ(copy.GetResolution().Width, 4);
}

}  // namespace
