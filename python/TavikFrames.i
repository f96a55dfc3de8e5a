// Frames and frame information. A Frame holds one share of a std::shared_ptr<kel::api::Frame>; its maps and
// Info read as views that keep the Frame object (and with it the frame) alive.
%kel_view_of_self(kel::api::FrameInfo *Info)
%kel_view_of_self(kel::api::Mat2D< kel::api::Point3< float > > *PointCloud)
%kel_view_of_self(kel::api::Mat2D< kel::api::Point3< float > > *NormalMap)
%kel_view_of_self(kel::api::Mat2D< kel::api::Scalar< float > > *DepthMap)
%kel_view_of_self(kel::api::Mat2D< kel::api::Scalar< float > > *ConfidenceMap)
%kel_view_of_self(kel::api::Mat2D< kel::api::Scalar< float > > *Texture)
%kel_view_of_self(kel::api::Point3< double > *SensorPosition)
%kel_view_of_self(kel::api::Point3< double > *SensorXAxis)
%kel_view_of_self(kel::api::Point3< double > *SensorYAxis)
%kel_view_of_self(kel::api::Point3< double > *SensorZAxis)

%typemap(check) kel::api::FrameInfo *Info, kel::api::Mat2D< kel::api::Point3< float > > *PointCloud,
                kel::api::Mat2D< kel::api::Point3< float > > *NormalMap,
                kel::api::Mat2D< kel::api::Scalar< float > > *DepthMap,
                kel::api::Mat2D< kel::api::Scalar< float > > *ConfidenceMap,
                kel::api::Mat2D< kel::api::Scalar< float > > *Texture,
                kel::api::Point3< double > *SensorPosition, kel::api::Point3< double > *SensorXAxis,
                kel::api::Point3< double > *SensorYAxis, kel::api::Point3< double > *SensorZAxis {
  if (!$1) SWIG_exception_fail(SWIG_ValueError, "invalid null reference in method '$symname', argument $argnum of type '$1_type'");
}

// The frame index reads as a new uint64_t object of its own (freed with it) and is written from one.
%typemap(out, noblock=1) uint64_t FrameIndex {
  $result = SWIG_NewPointerObj(new uint64_t($1), $descriptor(uint64_t *), SWIG_POINTER_OWN | SWIG_POINTER_NOSHADOW);
}
%typemap(in) uint64_t FrameIndex (void *argp = 0, int res = 0) {
  res = SWIG_ConvertPtr($input, &argp, $descriptor(uint64_t *), 0);
  if (!SWIG_IsOK(res)) SWIG_exception_fail(SWIG_ArgError(res), "in method '$symname', argument $argnum of type 'uint64_t'");
  if (!argp) SWIG_exception_fail(SWIG_ValueError, "invalid null reference in method '$symname', argument $argnum of type 'uint64_t'");
  $1 = *reinterpret_cast< uint64_t * >(argp);
}
%init %{
  {
    static PyMethodDef deleteIndex = {"delete_uint64_t", KelDeleteBare<uint64_t>, METH_O, nullptr};
    KelInstallBareDestroy(SWIGTYPE_p_uint64_t, &deleteIndex);
  }
%}

namespace kel {
namespace api {

struct FrameInfo {
    FrameInfo();
    uint64_t FrameIndex;
    double FrameTimestamp;
    double FrameDuration;
    Point3< double > SensorPosition;
    Point3< double > SensorXAxis;
    Point3< double > SensorYAxis;
    Point3< double > SensorZAxis;
};

struct Frame {
    Frame();
    bool Successful;
    FrameInfo Info;
    Mat2D< Point3< float > > PointCloud;
    Mat2D< Point3< float > > NormalMap;
    Mat2D< Scalar< float > > DepthMap;
    Mat2D< Scalar< float > > ConfidenceMap;
    Mat2D< Scalar< float > > Texture;
    bool Empty() const;
    TavikSize GetResolution() const;
    bool SaveAsPly(const std::string& FilePath, bool BinaryFile = true, bool NormalizeTexture = true,
                   bool StorePointCloud = true, bool StoreNormalMap = true, bool StoreDepthMap = true,
                   bool StoreTexture = true, bool StoreConfidenceMap = true, bool Unordered = false) const;
};

typedef std::shared_ptr< Frame > PFrame;

}  // namespace api
}  // namespace kel
