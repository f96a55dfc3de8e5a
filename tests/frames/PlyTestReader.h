// The tests' own PLY reader, written independently of the library's writer: it parses the header line by
// line and decodes the body byte by byte (binary little-endian) or token by token (ascii, C locale).
#pragma once

#include <string>
#include <vector>

namespace kel {
namespace test {

struct PlyTestProperty {
    std::string type;  // "float", "uchar" or "uint32"
    std::string name;
};

struct PlyTestElement {
    std::string name;
    unsigned long long count = 0;
    std::vector<PlyTestProperty> properties;
    std::vector<std::vector<double>> rows;  // one row of values per instance, in property order

    // Column of a property by name; -1 when absent.
    int Column(const std::string& property) const;
};

struct PlyTestFile {
    std::vector<std::string> headerLines;  // every header line, "ply" to "end_header"
    std::string format;                    // "binary_little_endian" or "ascii"
    std::vector<std::string> objInfo;
    std::vector<PlyTestElement> elements;
    size_t trailingBytes = 0;  // body bytes (or ascii tokens) left after the declared values

    const PlyTestElement* Element(const std::string& name) const;
};

// Reads the whole file; on any malformation records a gtest failure and returns false.
bool ReadPlyForTest(const std::string& path, PlyTestFile& out);

}  // namespace test
}  // namespace kel
