/*
 * Loads a PLY file whole into memory, parses its header into elements and properties, then lets
 * those declarations drive the decoding of the body into rows of doubles. The header must come
 * first because the body carries no type or count information of its own. A double holds each
 * supported type exactly, so one row type serves both formats. Results are appended to the
 * caller's PlyTestFile, so it must start out empty, and after a failure it keeps what was parsed
 * up to that point.
 */
#include "PlyTestReader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <locale>
#include <sstream>

namespace kel {
namespace test {

// The index returned also addresses the values in each row: with properties x, label, id, "id"
// gives 2. With duplicate names the first one wins.
int PlyTestElement::Column(const std::string& property) const
{
    for (size_t i = 0; i < properties.size(); ++i)
        if (properties[i].name == property) return static_cast<int>(i);
    return -1;
}

// The pointer refers into the elements vector, so it is valid only while that vector is neither
// changed nor destroyed.
const PlyTestElement* PlyTestFile::Element(const std::string& name) const
{
    for (const PlyTestElement& element : elements)
        if (element.name == name) return &element;
    return nullptr;
}

namespace {

std::vector<std::string> Words(const std::string& line)
{
    std::istringstream in(line);
    return {std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
}

// Zero means an unknown type; the header parser relies on it to reject the property, so the
// decoder only meets types listed here. A new type must be added here and in DecodeLittleEndian.
size_t SizeOfType(const std::string& type)
{
    if (type == "float" || type == "uint32") return 4;
    if (type == "uchar") return 1;
    return 0;
}

double DecodeLittleEndian(const unsigned char* bytes, const std::string& type)
{
    if (type == "uchar") return bytes[0];
    // Shifts build the value independently of the host's byte order: 02 01 00 00 gives 2 + 256 =
    // 258. The casts come before the shifts because a byte would otherwise promote to signed int,
    // which 0xff << 24 overflows.
    const uint32_t bits = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
                          uint32_t(bytes[3]) << 24;
    if (type == "uint32") return bits;
    float value;
    // Copies the bit pattern instead of converting the number: 0x3f800000 becomes 1.0f.
    std::memcpy(&value, &bits, 4);
    return value;
}

}  // namespace

bool ReadPlyForTest(const std::string& path, PlyTestFile& out)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        ADD_FAILURE() << "cannot open " << path;
        return false;
    }
    const std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    size_t position = 0;
    for (;;) {
        const size_t end = content.find('\n', position);
        if (end == std::string::npos) {
            ADD_FAILURE() << "header without end_header";
            return false;
        }
        const std::string line = content.substr(position, end - position);
        // Steps past the newline, so that after end_header this is the offset of the first body
        // byte.
        position = end + 1;
        out.headerLines.push_back(line);
        const std::vector<std::string> words = Words(line);
        if (out.headerLines.size() == 1) {
            if (line != "ply") {
                ADD_FAILURE() << "first line is not ply: " << line;
                return false;
            }
        } else if (line == "end_header") {
            break;
        } else if (words.size() == 3 && words[0] == "format" && words[2] == "1.0") {
            out.format = words[1];
        } else if (line.rfind("obj_info ", 0) == 0) {
            // Takes the raw text after the 9 characters of the keyword and its space, so spaces
            // inside the text survive.
            out.objInfo.push_back(line.substr(9));
        } else if (words.size() == 3 && words[0] == "element") {
            PlyTestElement element;
            element.name = words[1];
            element.count = std::stoull(words[2]);
            out.elements.push_back(element);
        } else if (words.size() == 3 && words[0] == "property" && !out.elements.empty() &&
                   SizeOfType(words[1]) != 0) {
            // A property belongs to the element declared last, hence the check above that one
            // exists.
            out.elements.back().properties.push_back({words[1], words[2]});
        } else {
            ADD_FAILURE() << "unexpected header line: " << line;
            return false;
        }
    }

    if (out.format == "binary_little_endian") {
        const auto* body = reinterpret_cast<const unsigned char*>(content.data()) + position;
        size_t left = content.size() - position;
        for (PlyTestElement& element : out.elements) {
            for (unsigned long long i = 0; i < element.count; ++i) {
                std::vector<double> row;
                for (const PlyTestProperty& property : element.properties) {
                    const size_t size = SizeOfType(property.type);
                    // Checked before decoding, so a short body is reported instead of being read
                    // past its end; body and left must move together.
                    if (left < size) {
                        ADD_FAILURE() << "body ends inside element " << element.name;
                        return false;
                    }
                    row.push_back(DecodeLittleEndian(body, property.type));
                    body += size;
                    left -= size;
                }
                element.rows.push_back(std::move(row));
            }
        }
        out.trailingBytes = left;
    } else if (out.format == "ascii") {
        std::istringstream body(content.substr(position));
        body.imbue(std::locale::classic());
        for (PlyTestElement& element : out.elements) {
            if (element.properties.empty()) continue;
            for (unsigned long long i = 0; i < element.count; ++i) {
                std::string line;
                if (!std::getline(body, line)) {
                    ADD_FAILURE() << "body ends inside element " << element.name;
                    return false;
                }
                const std::vector<std::string> tokens = Words(line);
                if (tokens.size() != element.properties.size()) {
                    ADD_FAILURE() << "line with " << tokens.size() << " values in element " << element.name
                                  << ": " << line;
                    return false;
                }
                std::vector<double> row;
                for (const std::string& token : tokens) {
                    // strtod in the C locale would do too; a classic-locale stream avoids the global locale.
                    std::istringstream value(token);
                    value.imbue(std::locale::classic());
                    double number = 0;
                    // Stream extraction does not parse these spellings, so they are mapped by
                    // hand.
                    if (token == "nan" || token == "-nan") number = std::nan("");
                    else if (token == "inf") number = HUGE_VAL;
                    else if (token == "-inf") number = -HUGE_VAL;
                    else if (!(value >> number) || value.peek() != EOF) {
                        ADD_FAILURE() << "not a number: " << token;
                        return false;
                    }
                    row.push_back(number);
                }
                element.rows.push_back(std::move(row));
            }
        }
        // In ascii this counts the remaining characters, newlines included.
        std::string rest((std::istreambuf_iterator<char>(body)), std::istreambuf_iterator<char>());
        out.trailingBytes = rest.size();
    } else {
        // Also reached when the header had no format line, since format is then still empty.
        ADD_FAILURE() << "unknown format " << out.format;
        return false;
    }
    return true;
}

}  // namespace test
}  // namespace kel
