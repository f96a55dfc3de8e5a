/*
 * Builds a compact description of a frame and moves it through Boost archives. The frame record
 * copies the frame's info and derives size, emptiness, element name and byte count from each of
 * its five maps, but holds none of their elements. Saving and loading run through the same
 * serialize functions, so the order of the statements in them is the stream layout for both
 * directions. A negative frame id marks a record that describes no frame.
 */
#include "NewTavikAPI/internal/TavikCommunicationBuffer.h"

#include "NewTavikAPI/internal/WireRecordSerialization.h"

namespace boost {
namespace serialization {

// A sensor position or axis: three doubles as one object of its own class; no base object.
template <class Archive>
void serialize(Archive& archive, kel::api::Point3<double>& point, const unsigned int /*version*/) {
    KEL_WIRE_FIELD_BY_COPY(archive, double, point.x);
    KEL_WIRE_FIELD_BY_COPY(archive, double, point.y);
    KEL_WIRE_FIELD_BY_COPY(archive, double, point.z);
}

}  // namespace serialization
}  // namespace boost

namespace kel {
namespace api {

namespace {

// The description of one map of a frame, as the control application announces it.
template <class Matrix>
Mat2DCommunicationInfo DescribeMap(const Matrix& map) {
    Mat2DCommunicationInfo info;
    // Dimension 1 goes first: a map with dimension 0 of 480 and dimension 1 of 640 gives
    // TavikSize(640, 480).
    info.Size = TavikSize(static_cast<int>(map.GetDimension(1)), static_cast<int>(map.GetDimension(0)));
    info.IsEmpty = map.Empty();
    info.ElementName = Matrix::GetElementName();
    // Both factors are widened before the multiplication, so the product is formed in 64 bits:
    // 307200 elements of size 12 give 3686400.
    info.DataSize = static_cast<uint64_t>(map.GetElementsCount()) * static_cast<uint64_t>(Matrix::GetElementSize());
    return info;
}

}  // namespace

Mat2DCommunicationInfo::Mat2DCommunicationInfo() : Size(), IsEmpty(true), ElementName(), DataSize(0) {}

template <class Archive>
void Mat2DCommunicationInfo::serialize(Archive& archive, const unsigned int version) {
    wire::SerializeBase(archive, *this, version);
    TavikSizeInternal size(Size);
    archive & size;
    // The archive works on the local copy, so a load must carry the result back; without this line
    // Size would keep its old value. A save leaves the member untouched.
    if constexpr (Archive::is_loading::value) Size = static_cast<const TavikSize&>(size);
    wire::SerializeFlag(archive, IsEmpty);
    wire::SerializeText(archive, ElementName);
    archive & DataSize;
}

FrameInfoInternal::FrameInfoInternal() : FrameInfo() {
    FrameIndex = 0;
    FrameTimestamp = 0.0;
    FrameDuration = 0.0;
    SensorPosition = Point3_64f();
    SensorXAxis = Point3_64f();
    SensorYAxis = Point3_64f();
    SensorZAxis = Point3_64f();
}

FrameInfoInternal::FrameInfoInternal(const FrameInfo& info) : FrameInfo(info) {}

template <class Archive>
void FrameInfoInternal::serialize(Archive& archive, const unsigned int version) {
    wire::SerializeBase(archive, *this, version);
    // Reordering these fields, or changing a type, breaks the exchange with a peer built with the
    // former order.
    KEL_WIRE_FIELD_BY_COPY(archive, uint64_t, FrameIndex);
    KEL_WIRE_FIELD_BY_COPY(archive, double, FrameTimestamp);
    KEL_WIRE_FIELD_BY_COPY(archive, double, FrameDuration);
    KEL_WIRE_FIELD_BY_COPY(archive, Point3_64f, SensorPosition);
    KEL_WIRE_FIELD_BY_COPY(archive, Point3_64f, SensorXAxis);
    KEL_WIRE_FIELD_BY_COPY(archive, Point3_64f, SensorYAxis);
    KEL_WIRE_FIELD_BY_COPY(archive, Point3_64f, SensorZAxis);
}

FrameCommunicationStruct::FrameCommunicationStruct()
    : Info(), PointCloud(), NormalMap(), DepthMap(), ConfidenceMap(), Texture(), FrameId(-1) {}

// The id is stored unchecked: with a negative one the record counts as empty although its maps are
// described.
FrameCommunicationStruct::FrameCommunicationStruct(const Frame& frame, int64_t frameId)
    : Info(frame.Info),
      PointCloud(DescribeMap(frame.PointCloud)),
      NormalMap(DescribeMap(frame.NormalMap)),
      DepthMap(DescribeMap(frame.DepthMap)),
      ConfidenceMap(DescribeMap(frame.ConfidenceMap)),
      Texture(DescribeMap(frame.Texture)),
      FrameId(frameId) {}

// Id 0 is a valid frame.
bool FrameCommunicationStruct::Empty() const { return FrameId < 0; }

void FrameCommunicationStruct::Clear() { *this = FrameCommunicationStruct(); }

template <class Archive>
void FrameCommunicationStruct::serialize(Archive& archive, const unsigned int version) {
    wire::SerializeBase(archive, *this, version);
    FrameInfoInternal info(Info);
    archive & info;
    // Only the FrameInfo part is copied back, and only on loading.
    if constexpr (Archive::is_loading::value) Info = static_cast<const FrameInfo&>(info);
    archive & PointCloud;
    archive & NormalMap;
    archive & DepthMap;
    archive & ConfidenceMap;
    archive & Texture;
    archive & FrameId;
}

// The serialize templates are defined in this source, so a new record type needs its instantiation
// here too.
KEL_INSTANTIATE_WIRE_RECORD(Mat2DCommunicationInfo);
KEL_INSTANTIATE_WIRE_RECORD(FrameInfoInternal);
KEL_INSTANTIATE_WIRE_RECORD(FrameCommunicationStruct);

}  // namespace api
}  // namespace kel
