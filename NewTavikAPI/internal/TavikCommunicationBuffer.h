// Frame descriptor records: how the control application tells the library which frame it has just written into
// the shared-memory channel buffers and how to read each map back. A FrameCommunicationStruct is the parameter of
// "CommunicationDataBufferNewFrame"; the frame ring keeps descriptors and builds a Frame only when one is asked for.
//
// Each record derives from kel::Interprocess::BoostSerializable (first base), has class version 0 and Boost's
// default serialisation traits, and travels as one object of a Boost binary archive, never through a pointer.
// Body after Boost's class preambles (1-byte tracking flag, 4-byte class version, once per class and archive),
// little-endian:
//
//   FrameCommunicationStruct   FrameInfoInternal object (Info) | 5 x Mat2DCommunicationInfo object (PointCloud,
//                              NormalMap, DepthMap, ConfidenceMap, Texture) | int64 FrameId
//   FrameInfoInternal          uint64 FrameIndex | float64 FrameTimestamp | float64 FrameDuration
//                              | 4 x Point3<double> object (SensorPosition, SensorXAxis, SensorYAxis, SensorZAxis)
//   Point3<double>             float64 x | float64 y | float64 z (no base object)
//   Mat2DCommunicationInfo     TavikSizeInternal object (Size) | bool IsEmpty | uint64 length + text ElementName
//                              | uint64 DataSize
//
// Reading checks no value but trusts no length: a truncated or malformed archive makes the loader throw Boost's
// archive_exception (which the command framework turns into a status); a text or list is read as its bytes
// arrive, so a length the archive does not hold never becomes an allocation; a flag byte other than 0 reads as
// true. Constructors, copies and conversions throw nothing but std::bad_alloc.
// A descriptor is the peer's claim: whoever reads the maps checks it against the buffers it names.
#pragma once

#include "Common/InterprocessTools/BoostSerializable.h"
#include "NewTavikAPI/TavikDataTypes.h"
#include "NewTavikAPI/internal/TavikFeatureTypesInternal.h"

#include <cstdint>
#include <string>

namespace kel {
namespace api {

// One map of a frame: its size, whether it carries data, its element type name and its byte count in the slot.
class Mat2DCommunicationInfo : public kel::Interprocess::BoostSerializable {
public:
    Mat2DCommunicationInfo();  // 0 x 0, empty, no element name, 0 bytes
    Mat2DCommunicationInfo(const Mat2DCommunicationInfo& other) = default;
    Mat2DCommunicationInfo& operator=(const Mat2DCommunicationInfo& other) = default;

    TavikSize Size;           // width = columns, height = rows
    bool IsEmpty;             // the map carries no data in this frame
    std::string ElementName;  // "float32C3" or "float32C1"
    uint64_t DataSize;        // bytes of the map's data in its channel buffer slot

    template <class Archive>
    void serialize(Archive& archive, const unsigned int version);
};

// The wire twin of FrameInfo. Unlike FrameInfo(), the default-built record has all fifteen values 0 (axes too).
class FrameInfoInternal : public kel::Interprocess::BoostSerializable, public FrameInfo {
public:
    FrameInfoInternal();
    FrameInfoInternal(const FrameInfo& info);
    FrameInfoInternal(const FrameInfoInternal& other) = default;
    FrameInfoInternal& operator=(const FrameInfoInternal& other) = default;

    template <class Archive>
    void serialize(Archive& archive, const unsigned int version);
};

// The whole descriptor of one frame. A negative FrameId marks an empty descriptor (a free ring entry).
class FrameCommunicationStruct : public kel::Interprocess::BoostSerializable {
public:
    FrameCommunicationStruct();  // FrameInfo(), five default map descriptions, FrameId -1
    // Describes an existing frame written under frameId (the control application's side; the library never calls it).
    FrameCommunicationStruct(const Frame& frame, int64_t frameId);
    FrameCommunicationStruct(const FrameCommunicationStruct& other) = default;
    FrameCommunicationStruct& operator=(const FrameCommunicationStruct& other) = default;

    // True when FrameId is negative. Never throws.
    bool Empty() const;
    // Makes the record equal to a default-built one.
    void Clear();

    FrameInfo Info;
    Mat2DCommunicationInfo PointCloud;
    Mat2DCommunicationInfo NormalMap;
    Mat2DCommunicationInfo DepthMap;
    Mat2DCommunicationInfo ConfidenceMap;
    Mat2DCommunicationInfo Texture;
    int64_t FrameId;

    template <class Archive>
    void serialize(Archive& archive, const unsigned int version);
};

}  // namespace api
}  // namespace kel
