#include "NewTavikAPI/PlyWriter/PlyWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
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
    for (const char* c = name; *c != '\0'; ++c)
        if (*c <= ' ' || *c > '~') return false;
    return true;
}

}  // namespace

struct PlyFile {
    int fd = -1;
    e_ply_storage_mode mode = PLY_LITTLE_ENDIAN;
    std::vector<std::string> objInfo;
    std::vector<PlyElement> elements;
    bool headerWritten = false;
    bool ioFailed = false;  // a write to the file failed; the file is incomplete

    // Position of the next value.
    size_t element = 0;
    size_t property = 0;
    unsigned long long instance = 0;
    unsigned long long valuesLeft = 0;

    std::unique_ptr<char[]> buffer{new char[kBufferSize]};
    size_t used = 0;

    bool Flush()
    {
        size_t done = 0;
        while (done < used && !ioFailed) {
            const ssize_t n = ::write(fd, buffer.get() + done, used - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) ioFailed = true;
            else done += static_cast<size_t>(n);
        }
        used = 0;
        return !ioFailed;
    }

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
        if (std::isfinite(value) && std::fabs(value) > std::numeric_limits<float>::max()) return 0;
        const float narrowed = static_cast<float>(value);
        std::memcpy(&bits, &narrowed, sizeof bits);
        break;
    }
    case PLY_UCHAR:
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
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((bits >> (8 * i)) & 0xFFu);
    return size;
}

// Writes value as ascii text at out (C locale); returns the number of characters, or 0 when out of range.
size_t EncodeAscii(double value, e_ply_type type, char* out, char* end)
{
    std::to_chars_result result{};
    switch (type) {
    case PLY_FLOAT: {
        if (std::isfinite(value) && std::fabs(value) > std::numeric_limits<float>::max()) return 0;
        const float narrowed = static_cast<float>(value);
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

extern "C" {

p_ply ply_create(const char* path, e_ply_storage_mode storage_mode)
{
    if (path == nullptr || (storage_mode != PLY_LITTLE_ENDIAN && storage_mode != PLY_ASCII)) return nullptr;
    std::unique_ptr<PlyFile> ply;
    try {
        ply.reset(new PlyFile);  // its output buffer is allocated with it
    } catch (...) {
        return nullptr;
    }
    ply->mode = storage_mode;
    do {
        ply->fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (ply->fd < 0 && errno == EINTR);
    if (ply->fd < 0) return nullptr;
    return ply.release();
}

int ply_add_obj_info(p_ply ply, const char* obj_info)
{
    if (ply == nullptr || ply->headerWritten || obj_info == nullptr) return 0;
    if (std::strpbrk(obj_info, "\r\n") != nullptr) return 0;
    try {
        ply->objInfo.emplace_back(obj_info);
    } catch (...) {
        return 0;
    }
    return 1;
}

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

int ply_write_header(p_ply ply)
{
    if (ply == nullptr || ply->headerWritten) return 0;
    unsigned long long total = 0;
    for (const PlyElement& element : ply->elements) {
        unsigned long long values = 0;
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

int ply_write(p_ply ply, double value)
{
    if (ply == nullptr || !ply->headerWritten || ply->valuesLeft == 0 || ply->ioFailed) return 0;
    if (ply->used + kMaxValueBytes > kBufferSize && !ply->Flush()) return 0;

    PlyElement& element = ply->elements[ply->element];
    const e_ply_type type = element.properties[ply->property].type;
    char* out = ply->buffer.get() + ply->used;
    const bool lastOfInstance = ply->property + 1 == element.properties.size();
    if (ply->mode == PLY_ASCII) {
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
        if (++ply->instance == element.count) {
            ply->instance = 0;
            ++ply->element;
            ply->SkipEmptyElements();
        }
    }
    return 1;
}

int ply_close(p_ply ply)
{
    if (ply == nullptr) return 0;
    std::unique_ptr<PlyFile> owned(ply);
    bool ok = ply->headerWritten && ply->valuesLeft == 0;
    ok = ply->Flush() && ok;
    if (::close(ply->fd) != 0) ok = false;
    ply->fd = -1;
    return ok ? 1 : 0;
}

}  // extern "C"
