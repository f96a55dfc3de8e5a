// Frames and frame information. A Frame holds one share of a std::shared_ptr<kel::api::Frame>; its maps and
// Info read as views that keep the Frame's share (and with it the frame) alive. The members are declared with the
// library's alias names, which the argument errors and documentation texts carry.
namespace kel {
namespace api {
typedef Point3< double > Point3_64f;
typedef Mat2D< Point3< float > > PointCloud32f;
typedef Mat2D< Point3< float > > NormalMap32f;
typedef Mat2D< Scalar< float > > DepthMap32f;
typedef Mat2D< Scalar< float > > ConfidenceMap32f;
typedef Mat2D< Scalar< float > > Texture32f;
}  // namespace api
}  // namespace kel

// delete_Frame, as every destroy function, leaves the native pointer object without its address and ownership
// (SWIG's shared-pointer conversion does not disown it).
%header %{
static void KelForgetDestroyed(PyObject* object, swig_type_info* type)
{
    if (SwigPyObject* node = KelConvertedNode(KelNativeOf(object), type)) {
        node->own = 0;
        node->ptr = nullptr;
    }
}
%}
%exception kel::api::Frame::~Frame {
  KelForgetDestroyed(swig_obj[0], SWIGTYPE_p_std__shared_ptrT_kel__api__Frame_t);
  $action
}

%kel_view_of_self(kel::api::FrameInfo *Info)
%kel_view_of_self(kel::api::PointCloud32f *PointCloud)
%kel_view_of_self(kel::api::NormalMap32f *NormalMap)
%kel_view_of_self(kel::api::DepthMap32f *DepthMap)
%kel_view_of_self(kel::api::ConfidenceMap32f *ConfidenceMap)
%kel_view_of_self(kel::api::Texture32f *Texture)
%kel_view_of_self(kel::api::Point3_64f *SensorPosition)
%kel_view_of_self(kel::api::Point3_64f *SensorXAxis)
%kel_view_of_self(kel::api::Point3_64f *SensorYAxis)
%kel_view_of_self(kel::api::Point3_64f *SensorZAxis)

%typemap(check) kel::api::FrameInfo *Info, kel::api::PointCloud32f *PointCloud, kel::api::NormalMap32f *NormalMap,
                kel::api::DepthMap32f *DepthMap, kel::api::ConfidenceMap32f *ConfidenceMap,
                kel::api::Texture32f *Texture, kel::api::Point3_64f *SensorPosition,
                kel::api::Point3_64f *SensorXAxis, kel::api::Point3_64f *SensorYAxis,
                kel::api::Point3_64f *SensorZAxis {
  if (!$1) SWIG_exception_fail(SWIG_ValueError, "invalid null reference in method '$symname', argument $argnum of type '$1_type'");
}

// A map written into a frame is copied; a map that borrows the frame map's own elements is copied first.
%typemap(memberin, noblock=1) kel::api::PointCloud32f PointCloud, kel::api::NormalMap32f NormalMap,
                              kel::api::DepthMap32f DepthMap, kel::api::ConfidenceMap32f ConfidenceMap,
                              kel::api::Texture32f Texture {
  if (arg1) KelAssignMap($1, *$input);
}

// A path holding a zero byte names no file (Python's open() refuses it the same way).
%typemap(check, noblock=1) const std::string& FilePath {
  if ($1->find('\0') != std::string::npos) {
    PyErr_SetString(PyExc_ValueError, "embedded null byte");
    SWIG_fail;
  }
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

// SaveAsPly documents each of its nine forms (one per trailing flag left out), longest first; SWIG documents only
// the longest one.
%header %{
static std::string KelSaveAsPlyForms()
{
    static const char* const flags[][2] = {{"BinaryFile", "True"},    {"NormalizeTexture", "True"},
                                           {"StorePointCloud", "True"}, {"StoreNormalMap", "True"},
                                           {"StoreDepthMap", "True"},   {"StoreTexture", "True"},
                                           {"StoreConfidenceMap", "True"}, {"Unordered", "False"}};
    std::string text = "\n";
    for (int count = 8; count >= 0; --count) {
        std::string signature = "Frame_SaveAsPly(Frame self, std::string const & FilePath";
        std::string parameters = "FilePath: std::string const &\n";
        for (int i = 0; i < count; ++i) {
            signature += std::string(", bool ") + flags[i][0] + "=" + flags[i][1];
            parameters += std::string(flags[i][0]) + ": bool\n";
        }
        text += signature + ") -> bool\n\nParameters\n----------\n" + parameters + "\n";
    }
    return text;
}
%}
%init %{
  KelSetDocumentation(SwigMethods, "Frame_SaveAsPly", KelSaveAsPlyForms());
%}

namespace kel {
namespace api {

struct FrameInfo {
    FrameInfo();
    uint64_t FrameIndex;
    double FrameTimestamp;
    double FrameDuration;
    Point3_64f SensorPosition;
    Point3_64f SensorXAxis;
    Point3_64f SensorYAxis;
    Point3_64f SensorZAxis;
};

struct Frame {
    Frame();
    bool Successful;
    FrameInfo Info;
    PointCloud32f PointCloud;
    NormalMap32f NormalMap;
    DepthMap32f DepthMap;
    ConfidenceMap32f ConfidenceMap;
    Texture32f Texture;
    bool Empty() const;
    TavikSize GetResolution() const;
    bool SaveAsPly(const std::string& FilePath, bool BinaryFile = true, bool NormalizeTexture = true,
                   bool StorePointCloud = true, bool StoreNormalMap = true, bool StoreDepthMap = true,
                   bool StoreTexture = true, bool StoreConfidenceMap = true, bool Unordered = false) const;
};

typedef std::shared_ptr< Frame > PFrame;

}  // namespace api
}  // namespace kel
