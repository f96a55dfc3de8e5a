/*
 * Writes PLY files through a C interface. The caller declares elements and properties, writes the
 * header, supplies values in declared order and closes. A PlyFile carries the declarations, the
 * write position and an output buffer between calls; writing the header freezes the declarations
 * and sets how many values are due. Single values and packed blocks advance the same position, so
 * they can be mixed at instance boundaries. Closing reports success only when the header and all
 * values were written, and otherwise an intermediate file is discarded instead of replacing the
 * target.
 */
#include "NewTavikAPI/PlyWriter/PlyWriter.h"
#include "NewTavikAPI/PlyWriter/internal/PlyOutputFile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr size_t kBufferSize = 256 * 1024;
// Longest text of one ascii value (a float's shortest form is at most 15 characters) plus its separator.
constexpr size_t kMaxValueBytes = 32;

struct PlyProperty {
    std::string name;
    e_ply_type type;
};

struct PlyElement {
    std::string name;
    unsigned long long count;
    std::vector<PlyProperty> properties;
};

// Gives the type's spelling in the header. The null result for a value outside the enumeration is
// what ply_add_property uses to refuse an unknown type.
const char* TypeName(e_ply_type type)
{
    switch (type) {
    case PLY_FLOAT: return "float";
    case PLY_UCHAR: return "uchar";
    case PLY_UINT32: return "uint32";
    }
    return nullptr;
}

// Element and property names: one word of printable characters.
bool IsValidName(const char* name)
{
    if (name == nullptr || *name == '\0') return false;
    // Bytes above 127 are refused whether char is signed or not: as negative values they fail the
    // first test, as large ones the second. A space would split the header line into too many
    // words.
    for (const char* c = name; *c != '\0'; ++c)
        if (*c <= ' ' || *c > '~') return false;
    return true;
}

}  // namespace

// State of one output between ply_create and ply_close. While valuesLeft is not 0 after the
// header, element indexes an element that has both instances and properties, which lets the write
// functions use it without a bounds check.
struct PlyFile {
    kel::ply::OutputFile output;
    e_ply_storage_mode mode = PLY_LITTLE_ENDIAN;
    std::vector<std::string> objInfo;
    std::vector<PlyElement> elements;
    bool headerWritten = false;
    bool ioFailed = false;  // a write to the file failed; the file is incomplete

    // Position of the next value.
    size_t element = 0;
    size_t property = 0;
    // Instances of the current element already complete; it returns to 0 when the next element
    // begins.
    unsigned long long instance = 0;
    // Values still due over all elements, a sum of count times properties: 10 vertices of 3
    // properties and 4 faces of 1 start it at 34.
    unsigned long long valuesLeft = 0;

    std::unique_ptr<char[]> buffer{new char[kBufferSize]};
    size_t used = 0;

    // Writes count bytes straight to the file.
    bool WriteAll(const char* bytes, size_t count)
    {
        size_t done = 0;
        while (done < count && !ioFailed) {
            const long long n = kel::ply::WriteOutputFile(output.descriptor, bytes + done, count - done);
            // An interrupted call wrote nothing and is repeated. A result of 0 counts as a
            // failure, since repeating it might loop forever; a short write just continues with
            // the rest.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) ioFailed = true;
            else done += static_cast<size_t>(n);
        }
        return !ioFailed;
    }

    // Empties the buffer even when the write fails. The data is lost then, but ioFailed stays set
    // and makes later writes and the close fail.
    bool Flush()
    {
        WriteAll(buffer.get(), used);
        used = 0;
        return !ioFailed;
    }

    // Large blocks skip the buffer: copying them first would only cost time.
    bool AppendBlock(const char* bytes, size_t count)
    {
        if (count < kBufferSize / 2) return Append(bytes, count);
        // What is buffered goes out first, or the block would land in the file ahead of earlier
        // values.
        return Flush() && WriteAll(bytes, count);
    }

    // Copies in pieces, flushing whenever the buffer is full, so count may exceed the buffer size.
    bool Append(const char* bytes, size_t count)
    {
        while (count > 0) {
            if (used == kBufferSize && !Flush()) return false;
            const size_t chunk = std::min(count, kBufferSize - used);
            std::memcpy(buffer.get() + used, bytes, chunk);
            used += chunk;
            bytes += chunk;
            count -= chunk;
        }
        return true;
    }

    // Moves the position on by whole instances of the current element (valuesLeft is the caller's).
    void AdvanceInstances(unsigned long long instances)
    {
        const PlyElement& current = elements[element];
        instance += instances;
        // Equality is enough because callers never pass more instances than the element has left.
        if (instance == current.count) {
            instance = 0;
            ++element;
            SkipEmptyElements();
        }
    }

    // Moves the position past elements that take no values.
    void SkipEmptyElements()
    {
        while (element < elements.size() &&
               (elements[element].count == 0 || elements[element].properties.empty()))
            ++element;
    }
};

namespace {

// Encodes value as type at out; returns the number of bytes, or 0 when the value is out of the type's range.
size_t EncodeBinary(double value, e_ply_type type, char* out)
{
    uint32_t bits = 0;
    size_t size = 4;
    switch (type) {
    case PLY_FLOAT: {
        // Infinities and NaN pass, as float can hold them; only finite values too large for it are
        // refused.
        if (std::isfinite(value) && std::fabs(value) > std::numeric_limits<float>::max()) return 0;
        const float narrowed = static_cast<float>(value);
        std::memcpy(&bits, &narrowed, sizeof bits);
        break;
    }
    case PLY_UCHAR:
        // Written as a negation so that NaN, which fails both comparisons, is refused. Fractions
        // are cut off: 12.9 becomes 12, while 255.5 is out of range.
        if (!(value >= 0.0 && value <= 255.0)) return 0;
        bits = static_cast<uint32_t>(value);
        size = 1;
        break;
    case PLY_UINT32:
        if (!(value >= 0.0 && value <= 4294967295.0)) return 0;
        bits = static_cast<uint32_t>(value);
        break;
    default:
        return 0;
    }
    // Shifting gives the lowest byte first whatever the machine's own byte order: 258 as a uint32
    // becomes 02 01 00 00.
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((bits >> (8 * i)) & 0xFFu);
    return size;
}

size_t BinarySize(e_ply_type type)
{
    return type == PLY_UCHAR ? 1 : 4;
}

// Reads one little-endian value of type at in, as ply_write would have been given it.
double DecodeBinary(const char* in, e_ply_type type)
{
    const size_t size = BinarySize(type);
    uint32_t bits = 0;
    // Going through unsigned char keeps a byte such as 0xFF from being sign-extended and setting
    // all the higher bits.
    for (size_t i = 0; i < size; ++i) bits |= static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
    if (type != PLY_FLOAT) return static_cast<double>(bits);
    float value = 0.0f;
    std::memcpy(&value, &bits, sizeof value);
    return static_cast<double>(value);
}

// Writes value as ascii text at out (C locale); returns the number of characters, or 0 when out of range.
size_t EncodeAscii(double value, e_ply_type type, char* out, char* end)
{
    std::to_chars_result result{};
    switch (type) {
    case PLY_FLOAT: {
        if (std::isfinite(value) && std::fabs(value) > std::numeric_limits<float>::max()) return 0;
        const float narrowed = static_cast<float>(value);
        // to_chars may add a sign or a payload to a NaN, so one fixed spelling is written instead.
        if (std::isnan(narrowed)) {
            std::memcpy(out, "nan", 3);
            return 3;
        }
        result = std::to_chars(out, end, narrowed);
        break;
    }
    case PLY_UCHAR:
        if (!(value >= 0.0 && value <= 255.0)) return 0;
        result = std::to_chars(out, end, static_cast<unsigned>(value));
        break;
    case PLY_UINT32:
        if (!(value >= 0.0 && value <= 4294967295.0)) return 0;
        result = std::to_chars(out, end, static_cast<uint32_t>(value));
        break;
    default:
        return 0;
    }
    return result.ec == std::errc() ? static_cast<size_t>(result.ptr - out) : 0;
}

}  // namespace

namespace kel {
namespace ply {

// Makes the file that CloseOutputFile later renames over the target. It lies in the target's
// folder because a rename cannot be relied on across file systems. With folder "out/" and process
// 4711 the first name is "out/.ply-4711-0.tmp". The create function must fail with EEXIST on a
// taken name and not open that file.
void CreateIntermediateFile(OutputFile& file, const std::string& folder, unsigned long long processId,
                            int (*create)(const char* path))
{
    // Names tried before giving up while each is taken.
    constexpr int kAttempts = 100;
    // Shared by all outputs of the process, so threads writing at the same time get different
    // names; the process id separates processes.
    static std::atomic<unsigned long long> outputs{0};
    for (int attempt = 0; attempt < kAttempts && file.descriptor < 0; ++attempt) {
        file.intermediate = folder + ".ply-" + std::to_string(processId) + "-" + std::to_string(outputs++) + ".tmp";
        file.descriptor = create(file.intermediate.c_str());
        // Only a taken name is worth another try; a missing folder or denied access would fail the
        // same way each time.
        if (file.descriptor < 0 && errno != EEXIST) break;
    }
    // An empty name tells CloseOutputFile that there is nothing to rename or remove.
    if (file.descriptor < 0) file.intermediate.clear();
}

}  // namespace ply
}  // namespace kel

extern "C" {

p_ply ply_create(const char* path, e_ply_storage_mode storage_mode)
{
    if (path == nullptr || (storage_mode != PLY_LITTLE_ENDIAN && storage_mode != PLY_ASCII)) return nullptr;
    // Allocated before the file is opened, so running out of memory here leaves the path
    // untouched.
    std::unique_ptr<PlyFile> ply;
    try {
        ply.reset(new PlyFile);  // its output buffer is allocated with it
    } catch (...) {
        return nullptr;
    }
    ply->mode = storage_mode;
    try {
        ply->output = kel::ply::OpenOutputFile(path);
    } catch (...) {
        return nullptr;
    }
    if (ply->output.descriptor < 0) return nullptr;
    return ply.release();
}

int ply_add_obj_info(p_ply ply, const char* obj_info)
{
    if (ply == nullptr || ply->headerWritten || obj_info == nullptr) return 0;
    // A line break would end the obj_info line early and turn the rest of the text into a header
    // line of its own.
    if (std::strpbrk(obj_info, "\r\n") != nullptr) return 0;
    try {
        ply->objInfo.emplace_back(obj_info);
    } catch (...) {
        return 0;
    }
    return 1;
}

// Later ply_add_property calls attach to this element until another is added. A count of 0 is
// allowed: the element appears in the header and takes no values.
int ply_add_element(p_ply ply, const char* name, long long count)
{
    if (ply == nullptr || ply->headerWritten || count < 0 || !IsValidName(name)) return 0;
    try {
        ply->elements.push_back(PlyElement{name, static_cast<unsigned long long>(count), {}});
    } catch (...) {
        return 0;
    }
    return 1;
}

int ply_add_property(p_ply ply, const char* name, e_ply_type type)
{
    if (ply == nullptr || ply->headerWritten || ply->elements.empty() || TypeName(type) == nullptr ||
        !IsValidName(name))
        return 0;
    try {
        ply->elements.back().properties.push_back(PlyProperty{name, type});
    } catch (...) {
        return 0;
    }
    return 1;
}

// Fixes the declarations and sets the position to the first value. An element without properties
// is listed too but contributes nothing to the total.
int ply_write_header(p_ply ply)
{
    if (ply == nullptr || ply->headerWritten) return 0;
    unsigned long long total = 0;
    for (const PlyElement& element : ply->elements) {
        unsigned long long values = 0;
        // Checked here once, so that later arithmetic on instances and properties stays within the
        // total and cannot overflow.
        if (__builtin_mul_overflow(element.count, element.properties.size(), &values) ||
            __builtin_add_overflow(total, values, &total))
            return 0;
    }
    if (total > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return 0;
    try {
        std::string header = "ply\n";
        header += ply->mode == PLY_ASCII ? "format ascii 1.0\n" : "format binary_little_endian 1.0\n";
        for (const std::string& info : ply->objInfo) header += "obj_info " + info + "\n";
        for (const PlyElement& element : ply->elements) {
            header += "element " + element.name + " " + std::to_string(element.count) + "\n";
            for (const PlyProperty& property : element.properties)
                header += std::string("property ") + TypeName(property.type) + " " + property.name + "\n";
        }
        header += "end_header\n";
        if (!ply->Append(header.data(), header.size())) return 0;
    } catch (...) {
        return 0;
    }
    ply->headerWritten = true;
    ply->valuesLeft = total;
    ply->SkipEmptyElements();
    return 1;
}

// Writes one value at the current position. A value out of range for its property returns 0
// without moving the position, so the caller can supply another in its place.
int ply_write(p_ply ply, double value)
{
    if (ply == nullptr || !ply->headerWritten || ply->valuesLeft == 0 || ply->ioFailed) return 0;
    // Room for the longest value is made beforehand, so the encoders can write straight into the
    // buffer.
    if (ply->used + kMaxValueBytes > kBufferSize && !ply->Flush()) return 0;

    PlyElement& element = ply->elements[ply->element];
    const e_ply_type type = element.properties[ply->property].type;
    char* out = ply->buffer.get() + ply->used;
    const bool lastOfInstance = ply->property + 1 == element.properties.size();
    if (ply->mode == PLY_ASCII) {
        // The end is one byte short of the reserved room, which leaves space for the separator.
        const size_t length = EncodeAscii(value, type, out, out + kMaxValueBytes - 1);
        if (length == 0) return 0;
        out[length] = lastOfInstance ? '\n' : ' ';
        ply->used += length + 1;
    } else {
        const size_t length = EncodeBinary(value, type, out);
        if (length == 0) return 0;
        ply->used += length;
    }

    --ply->valuesLeft;
    if (!lastOfInstance) {
        ++ply->property;
    } else {
        ply->property = 0;
        ply->AdvanceInstances(1);
    }
    return 1;
}

// Takes whole instances as packed little-endian values without padding, in property order: three
// floats and three uchars make 15 bytes each. The block must lie within the current element, so
// data for two elements needs two calls.
int ply_write_instances(p_ply ply, const void* packed, unsigned long long instances)
{
    if (ply == nullptr || !ply->headerWritten || ply->ioFailed || packed == nullptr) return 0;
    if (instances == 0) return 1;
    // Refused in the middle of an instance, where the packed values would fall under the wrong
    // properties.
    if (ply->valuesLeft == 0 || ply->property != 0) return 0;
    const PlyElement& element = ply->elements[ply->element];
    // Subtracting avoids the overflow that adding to instance could cause. With 10 declared and 4
    // written, up to 6 are accepted.
    if (instances > element.count - ply->instance) return 0;

    size_t instanceBytes = 0;
    for (const PlyProperty& property : element.properties) instanceBytes += BinarySize(property.type);
    unsigned long long total = 0;
    if (__builtin_mul_overflow(instances, instanceBytes, &total) || total > SIZE_MAX) return 0;
    const char* in = static_cast<const char*>(packed);

    // The packed layout is already that of the binary file, so the bytes go out unchanged; ascii
    // has to decode and format each value.
    if (ply->mode == PLY_LITTLE_ENDIAN) {
        if (!ply->AppendBlock(in, static_cast<size_t>(total))) return 0;
    } else {
        for (unsigned long long i = 0; i < instances; ++i) {
            for (size_t p = 0; p < element.properties.size(); ++p) {
                if (ply->used + kMaxValueBytes > kBufferSize && !ply->Flush()) return 0;
                const e_ply_type type = element.properties[p].type;
                char* out = ply->buffer.get() + ply->used;
                const size_t length = EncodeAscii(DecodeBinary(in, type), type, out, out + kMaxValueBytes - 1);
                if (length == 0) return 0;  // cannot happen: every decoded value is within its type's range
                out[length] = p + 1 == element.properties.size() ? '\n' : ' ';
                ply->used += length + 1;
                in += BinarySize(type);
            }
        }
    }
    ply->valuesLeft -= instances * element.properties.size();
    ply->AdvanceInstances(instances);
    return 1;
}

// Ends the output and frees ply on every path, so the pointer must not be used afterwards, even
// when 0 is returned.
int ply_close(p_ply ply)
{
    if (ply == nullptr) return 0;
    std::unique_ptr<PlyFile> owned(ply);
    bool ok = ply->headerWritten && ply->valuesLeft == 0;
    // Flush stands first so that it runs even when values are missing; a file written in place
    // then still receives what was buffered.
    ok = ply->Flush() && ok;
    return kel::ply::CloseOutputFile(ply->output, ok) ? 1 : 0;
}

}  // extern "C"
