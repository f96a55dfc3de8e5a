// The emulator's synthetic scene: a sphere in front of a checkered plane, seen by a pinhole camera at the origin
// looking along +z (millimetres). Every map of a frame comes from the same ray per pixel, so the point cloud,
// normals, depth, confidence and texture agree with each other. The frame id only shifts the texture's shading,
// so consecutive frames differ and a reader can tell them apart. Pure arithmetic, no state: a test computes the
// same bytes the emulator writes. The emulator renders the still part of a resolution once (StillScene) and per
// frame only shades the texture, which gives the same bytes as RenderScene.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace kel {
namespace emulator {

struct ScenePixel {
    float Point[3];   // where the pixel's ray meets the scene
    float Normal[3];  // unit surface normal there, facing the camera
    float Depth;      // the point's z
    float Confidence; // 1 on the plane, the cosine of the viewing angle on the sphere
    float Texture;    // grey value 0..255: TextureBase + the frame's shade times ShadeWeight
    float TextureBase;
    float ShadeWeight;
};

// The frame id's brightening of the texture: 0 to 31, repeating.
inline float FrameShade(std::uint64_t frameId) { return static_cast<float>(frameId % 32); }

constexpr float PlaneDistance = 1000.0f;
constexpr float SphereCentreZ = 750.0f;
constexpr float SphereRadius = 200.0f;

// The scene at column column and row row of a width x height image for frame frameId.
inline ScenePixel RenderPixel(int column, int row, int width, int height, std::uint64_t frameId) {
    const float focal = static_cast<float>(width);
    const float dx = (static_cast<float>(column) - 0.5f * static_cast<float>(width) + 0.5f) / focal;
    const float dy = (static_cast<float>(row) - 0.5f * static_cast<float>(height) + 0.5f) / focal;
    ScenePixel pixel{};
    // Ray t * (dx, dy, 1) against the sphere centred at (0, 0, SphereCentreZ).
    const float a = dx * dx + dy * dy + 1.0f;
    const float b = SphereCentreZ;
    const float c = SphereCentreZ * SphereCentreZ - SphereRadius * SphereRadius;
    const float discriminant = b * b - a * c;
    if (discriminant >= 0.0f) {
        const float t = (b - std::sqrt(discriminant)) / a;
        const float p[3] = {t * dx, t * dy, t};
        for (int i = 0; i < 3; ++i) pixel.Point[i] = p[i];
        pixel.Normal[0] = p[0] / SphereRadius;
        pixel.Normal[1] = p[1] / SphereRadius;
        pixel.Normal[2] = (p[2] - SphereCentreZ) / SphereRadius;
        pixel.Confidence = -pixel.Normal[2];
        pixel.TextureBase = 60.0f + 180.0f * pixel.Confidence;
        pixel.ShadeWeight = 0.25f;
    } else {
        pixel.Point[0] = PlaneDistance * dx;
        pixel.Point[1] = PlaneDistance * dy;
        pixel.Point[2] = PlaneDistance;
        pixel.Normal[2] = -1.0f;
        pixel.Confidence = 1.0f;
        const int square = static_cast<int>(std::floor(pixel.Point[0] / 100.0f)) +
                           static_cast<int>(std::floor(pixel.Point[1] / 100.0f));
        pixel.TextureBase = (square & 1) != 0 ? 200.0f : 40.0f;
        pixel.ShadeWeight = 1.0f;
    }
    pixel.Texture = pixel.TextureBase + FrameShade(frameId) * pixel.ShadeWeight;
    pixel.Depth = pixel.Point[2];
    return pixel;
}

// The five maps of one frame, row-major: three floats per element for points and normals, one for the others.
struct SceneMaps {
    std::vector<float> PointCloud;
    std::vector<float> NormalMap;
    std::vector<float> DepthMap;
    std::vector<float> ConfidenceMap;
    std::vector<float> Texture;
};

// What does not change from frame to frame at one resolution: four maps as they are sent, and the texture's
// base and shade weight per pixel. Rendered once per resolution (a full-resolution frame takes far longer to
// render than to send); ShadeTexture then makes any frame's texture.
struct StillScene {
    int Width = 0;
    int Height = 0;
    SceneMaps Maps;  // Texture holds the base
    std::vector<float> ShadeWeight;

    static StillScene Render(int width, int height) {
        StillScene scene;
        scene.Width = width;
        scene.Height = height;
        const std::size_t area = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
        SceneMaps& maps = scene.Maps;
        maps.PointCloud.reserve(3 * area);
        maps.NormalMap.reserve(3 * area);
        maps.DepthMap.reserve(area);
        maps.ConfidenceMap.reserve(area);
        maps.Texture.reserve(area);
        scene.ShadeWeight.reserve(area);
        for (int row = 0; row < height; ++row) {
            for (int column = 0; column < width; ++column) {
                const ScenePixel pixel = RenderPixel(column, row, width, height, 0);
                maps.PointCloud.insert(maps.PointCloud.end(), pixel.Point, pixel.Point + 3);
                maps.NormalMap.insert(maps.NormalMap.end(), pixel.Normal, pixel.Normal + 3);
                maps.DepthMap.push_back(pixel.Depth);
                maps.ConfidenceMap.push_back(pixel.Confidence);
                maps.Texture.push_back(pixel.TextureBase);
                scene.ShadeWeight.push_back(pixel.ShadeWeight);
            }
        }
        return scene;
    }

    // Frame frameId's texture into texture (resized to the area), as RenderPixel computes it.
    void ShadeTexture(std::uint64_t frameId, std::vector<float>& texture) const {
        const float shade = FrameShade(frameId);
        const std::size_t area = Maps.Texture.size();
        texture.resize(area);
        const float* base = Maps.Texture.data();
        const float* weight = ShadeWeight.data();
        float* out = texture.data();
        for (std::size_t pixel = 0; pixel < area; ++pixel) out[pixel] = base[pixel] + shade * weight[pixel];
    }
};

// All five maps of frame frameId.
inline SceneMaps RenderScene(int width, int height, std::uint64_t frameId) {
    StillScene scene = StillScene::Render(width, height);
    std::vector<float> texture;
    scene.ShadeTexture(frameId, texture);
    scene.Maps.Texture = std::move(texture);
    return std::move(scene.Maps);
}

}  // namespace emulator
}  // namespace kel
