// The streaming PLY writer: header text, byte-exact binary encoding, ascii text in the C locale, range checks
// per property type, value counting, and failures of the file itself.
#include "NewTavikAPI/PlyWriter/PlyWriter.h"
#include "PlyTestReader.h"

#include <KelTestSupport.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <locale>
#include <string>

namespace {

using kel::test::ReadFile;

class PlyWriterTest : public kel::test::TempDirTest {};

// A file with two elements: "point" (count points; x float, label uchar, id uint32) and "empty" (0 instances).
p_ply CreateTwoElementFile(const char* path, e_ply_storage_mode mode, long long points)
{
    // The checks are EXPECT because ASSERT returns without a value and cannot be used in a
    // function that returns the handle. The header is left unwritten: the caller still has to call
    // ply_write_header, supply three values per point and close. The "empty" element adds a
    // declaration but no values.
    p_ply ply = ply_create(path, mode);
    EXPECT_NE(ply, nullptr);
    EXPECT_EQ(ply_add_obj_info(ply, "test file ( a = 1; b = 2)"), 1);
    EXPECT_EQ(ply_add_element(ply, "point", points), 1);
    EXPECT_EQ(ply_add_property(ply, "x", PLY_FLOAT), 1);
    EXPECT_EQ(ply_add_property(ply, "label", PLY_UCHAR), 1);
    EXPECT_EQ(ply_add_property(ply, "id", PLY_UINT32), 1);
    EXPECT_EQ(ply_add_element(ply, "empty", 0), 1);
    EXPECT_EQ(ply_add_property(ply, "v", PLY_FLOAT), 1);
    return ply;
}

// The header from its third line on, the same for both modes because only the format line differs.
// It declares two points, so it fits only files created with points = 2.
const char* const kHeaderTail =
    "obj_info test file ( a = 1; b = 2)\n"
    "element point 2\n"
    "property float x\n"
    "property uchar label\n"
    "property uint32 id\n"
    "element empty 0\n"
    "property float v\n"
    "end_header\n";

TEST_F(PlyWriterTest, BinaryFileHasExactHeaderAndLittleEndianPackedBody)
{
    p_ply ply = CreateTwoElementFile("out.ply", PLY_LITTLE_ENDIAN, 2);
    ASSERT_EQ(ply_write_header(ply), 1);
    // Values go in instance by instance, in property order: (1.0, 255, 4294967295), then (-2.5, 0,
    // 258). The integers are the limits of their types, plus 258, whose two different low bytes
    // reveal the byte order.
    for (double value : {1.0, 255.0, 4294967295.0, -2.5, 0.0, 258.0}) ASSERT_EQ(ply_write(ply, value), 1);
    ASSERT_EQ(ply_close(ply), 1);

    // Each point takes 4 + 1 + 4 = 9 bytes with no padding, 18 in all. Pieces containing zero
    // bytes are built with an explicit length, because a plain C string would end at the first
    // zero. As an example, -2.5 is 0xc0200000 and so appears as 00 00 20 c0.
    const std::string expected = std::string("ply\nformat binary_little_endian 1.0\n") + kHeaderTail +
                                 std::string("\x00\x00\x80\x3f", 4) + "\xff" + "\xff\xff\xff\xff" +
                                 std::string("\x00\x00\x20\xc0", 4) + std::string("\x00", 1) +
                                 std::string("\x02\x01\x00\x00", 4);
    EXPECT_EQ(ReadFile("out.ply"), expected);
}

TEST_F(PlyWriterTest, AsciiFileWritesOneLinePerInstanceInCLocaleWhateverTheGlobalLocale)
{
    // A global C++ locale with a decimal comma and digit grouping must not leak into the file.
    struct CommaPunct : std::numpunct<char> {
        char do_decimal_point() const override { return ','; }
        char do_thousands_sep() const override { return '.'; }
        std::string do_grouping() const override { return "\3"; }
    };
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaPunct));

    p_ply ply = CreateTwoElementFile("out.ply", PLY_ASCII, 2);
    ASSERT_EQ(ply_write_header(ply), 1);
    for (double value : {0.1, 7.0, 4000000000.0, -1234567.0, 0.0, 12.0}) ASSERT_EQ(ply_write(ply, value), 1);
    // The result is kept and asserted only after the previous locale is back, so that a failed
    // close does not leave the comma locale to later tests.
    const int closed = ply_close(ply);
    std::locale::global(previous);
    ASSERT_EQ(closed, 1);

    EXPECT_EQ(ReadFile("out.ply"), std::string("ply\nformat ascii 1.0\n") + kHeaderTail +
                                       "0.1 7 4000000000\n"
                                       "-1234567 0 12\n");
}

TEST_F(PlyWriterTest, AsciiFloatsReadBackToTheSameFloat)
{
    // Chosen for hard cases: fractions without an exact binary form, the largest finite float, the
    // smallest normal one, and the non-finite values. 1/3 needs nine significant digits to come
    // back as the same float, so a default six-digit output would fail here.
    const float values[] = {0.1f, 1.0f / 3.0f, -123456.789f, 3.4028235e38f, 1.17549435e-38f,
                            std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::quiet_NaN()};
    for (e_ply_storage_mode mode : {PLY_ASCII, PLY_LITTLE_ENDIAN}) {
        SCOPED_TRACE(mode);
        p_ply ply = ply_create("floats.ply", mode);
        ASSERT_NE(ply, nullptr);
        ASSERT_EQ(ply_add_element(ply, "value", std::size(values)), 1);
        ASSERT_EQ(ply_add_property(ply, "v", PLY_FLOAT), 1);
        ASSERT_EQ(ply_write_header(ply), 1);
        for (float value : values) ASSERT_EQ(ply_write(ply, value), 1);
        ASSERT_EQ(ply_close(ply), 1);

        kel::test::PlyTestFile file;
        ASSERT_TRUE(kel::test::ReadPlyForTest("floats.ply", file));
        ASSERT_EQ(file.elements.at(0).rows.size(), std::size(values));
        for (size_t i = 0; i < std::size(values); ++i) {
            // The reader hands out doubles; narrowing to float brings back the value to compare,
            // since ascii text such as 0.1 parses to a double that differs from 0.1f.
            const float read = static_cast<float>(file.elements[0].rows[i][0]);
            // NaN compares unequal even to itself, so it needs its own check.
            if (std::isnan(values[i])) EXPECT_TRUE(std::isnan(read));
            else EXPECT_EQ(read, values[i]) << i;
        }
    }
}

TEST_F(PlyWriterTest, ValueOutsideItsTypeFailsThatWriteOnly)
{
    struct Case {
        e_ply_type type;
        double value;
        bool accepted;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Pairs each limit with a value just beyond it. Integer types refuse fractions such as 255.5
    // and -0.5 instead of rounding them into range, and refuse NaN and infinity, which they cannot
    // represent. Float takes both of those, but refuses a finite 1e39 that would overflow to
    // infinity; 3.4028234663852886e38 is the largest float written as a double.
    const Case cases[] = {
        {PLY_UCHAR, 0.0, true},          {PLY_UCHAR, 255.0, true},       {PLY_UCHAR, 255.5, false},
        {PLY_UCHAR, 256.0, false},       {PLY_UCHAR, -1.0, false},       {PLY_UCHAR, -0.5, false},
        {PLY_UCHAR, nan, false},         {PLY_UINT32, 4294967295.0, true}, {PLY_UINT32, 4294967296.0, false},
        {PLY_UINT32, -1.0, false},       {PLY_UINT32, inf, false},       {PLY_UINT32, nan, false},
        {PLY_FLOAT, 3.4028234663852886e38, true}, {PLY_FLOAT, 1e39, false}, {PLY_FLOAT, -1e39, false},
        {PLY_FLOAT, inf, true},          {PLY_FLOAT, nan, true},
    };
    for (e_ply_storage_mode mode : {PLY_LITTLE_ENDIAN, PLY_ASCII}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << "mode " << mode << " type " << c.type << " value " << c.value);
            p_ply ply = ply_create("range.ply", mode);
            ASSERT_NE(ply, nullptr);
            ASSERT_EQ(ply_add_element(ply, "e", 1), 1);
            ASSERT_EQ(ply_add_property(ply, "v", c.type), 1);
            ASSERT_EQ(ply_write_header(ply), 1);
            EXPECT_EQ(ply_write(ply, c.value), c.accepted ? 1 : 0);
            // A refused value does not advance: the slot can still be filled, and then the file is complete.
            if (!c.accepted) {
                // 1.0 is valid for all three types, so this one write can complete any of the
                // refused cases.
                EXPECT_EQ(ply_write(ply, 1.0), 1);
            }
            EXPECT_EQ(ply_close(ply), 1);
        }
    }
}

TEST_F(PlyWriterTest, ValueCountMustMatchTheDeclaration)
{
    p_ply tooFew = CreateTwoElementFile("few.ply", PLY_LITTLE_ENDIAN, 2);
    ASSERT_EQ(ply_write_header(tooFew), 1);
    // Two points with three properties need 6 values; stopping at 5 leaves the last id missing,
    // and close has to report it.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(ply_write(tooFew, 1.0), 1);
    EXPECT_EQ(ply_close(tooFew), 0);

    p_ply tooMany = CreateTwoElementFile("many.ply", PLY_ASCII, 2);
    ASSERT_EQ(ply_write_header(tooMany), 1);
    for (int i = 0; i < 6; ++i) ASSERT_EQ(ply_write(tooMany, 1.0), 1);
    // The seventh value is refused without spoiling the file: the six already accepted match the
    // declaration, so close still succeeds.
    EXPECT_EQ(ply_write(tooMany, 1.0), 0);
    EXPECT_EQ(ply_close(tooMany), 1);

    // With 0 points no values are due, so the failing close comes from the missing header and not
    // from the count.
    p_ply noHeader = CreateTwoElementFile("noheader.ply", PLY_ASCII, 0);
    EXPECT_EQ(ply_write(noHeader, 1.0), 0);
    EXPECT_EQ(ply_close(noHeader), 0);
}

TEST_F(PlyWriterTest, HeaderStepsRefuseBadInputAndLateCalls)
{
    p_ply ply = ply_create("bad.ply", PLY_ASCII);
    ASSERT_NE(ply, nullptr);
    // The refused calls are mixed with valid ones on a single handle, so the comparison of the
    // file text at the end also proves that none of them left a trace in the header.
    EXPECT_EQ(ply_add_property(ply, "x", PLY_FLOAT), 0);  // no element yet
    EXPECT_EQ(ply_add_obj_info(ply, "two\nlines"), 0);
    EXPECT_EQ(ply_add_obj_info(ply, "carriage\rreturn"), 0);
    EXPECT_EQ(ply_add_obj_info(ply, nullptr), 0);
    EXPECT_EQ(ply_add_element(ply, "vertex", -1), 0);
    EXPECT_EQ(ply_add_element(ply, "two words", 1), 0);
    EXPECT_EQ(ply_add_element(ply, "", 1), 0);
    EXPECT_EQ(ply_add_element(ply, nullptr, 1), 0);
    ASSERT_EQ(ply_add_element(ply, "vertex", 1), 1);
    EXPECT_EQ(ply_add_property(ply, "line\nbreak", PLY_FLOAT), 0);
    // 7 stands for a value outside the enumeration. The same name "x" is accepted right after, so
    // the refusal must not have registered it.
    EXPECT_EQ(ply_add_property(ply, "x", static_cast<e_ply_type>(7)), 0);
    ASSERT_EQ(ply_add_property(ply, "x", PLY_FLOAT), 1);
    ASSERT_EQ(ply_write_header(ply), 1);
    // Once the header is written the declarations are frozen: a second header and any further
    // declaration are refused, yet the handle stays usable for the one value still due.
    EXPECT_EQ(ply_write_header(ply), 0);
    EXPECT_EQ(ply_add_obj_info(ply, "late"), 0);
    EXPECT_EQ(ply_add_element(ply, "late", 1), 0);
    EXPECT_EQ(ply_add_property(ply, "late", PLY_FLOAT), 0);
    ASSERT_EQ(ply_write(ply, 2.0), 1);
    EXPECT_EQ(ply_close(ply), 1);
    EXPECT_EQ(ReadFile("bad.ply"), "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nend_header\n2\n");

    EXPECT_EQ(ply_close(nullptr), 0);
    EXPECT_EQ(ply_write(nullptr, 1.0), 0);
    EXPECT_EQ(ply_create(nullptr, PLY_ASCII), nullptr);
    EXPECT_EQ(ply_create("mode.ply", static_cast<e_ply_storage_mode>(5)), nullptr);
}

TEST_F(PlyWriterTest, FileThatCannotBeCreatedOrWrittenFails)
{
    EXPECT_EQ(ply_create("missing-folder/out.ply", PLY_LITTLE_ENDIAN), nullptr);

    // /dev/full accepts the open and refuses every byte: the failure shows at the latest when closing.
    p_ply ply = ply_create("/dev/full", PLY_LITTLE_ENDIAN);
    ASSERT_NE(ply, nullptr);
    ASSERT_EQ(ply_add_element(ply, "vertex", 1), 1);
    ASSERT_EQ(ply_add_property(ply, "x", PLY_FLOAT), 1);
    // These two results are deliberately not checked: the error may surface here or only when
    // buffered bytes are flushed, and only the result of close is fixed.
    ply_write_header(ply);
    ply_write(ply, 1.0);
    EXPECT_EQ(ply_close(ply), 0);
}

TEST_F(PlyWriterTest, LargeBodySpanningManyBuffersIsComplete)
{
    const long long count = 300000;  // 3.6 MB of values: many buffer flushes
    p_ply ply = ply_create("large.ply", PLY_LITTLE_ENDIAN);
    ASSERT_NE(ply, nullptr);
    ASSERT_EQ(ply_add_element(ply, "vertex", count), 1);
    for (const char* name : {"x", "y", "z"}) ASSERT_EQ(ply_add_property(ply, name, PLY_FLOAT), 1);
    ASSERT_EQ(ply_write_header(ply), 1);
    for (long long i = 0; i < count; ++i)
        for (int k = 0; k < 3; ++k) ASSERT_EQ(ply_write(ply, static_cast<double>(i * 3 + k)), 1);
    ASSERT_EQ(ply_close(ply), 1);

    kel::test::PlyTestFile file;
    ASSERT_TRUE(kel::test::ReadPlyForTest("large.ply", file));
    ASSERT_EQ(file.elements.at(0).rows.size(), static_cast<size_t>(count));
    EXPECT_EQ(file.trailingBytes, 0u);
    // Samples 31 rows spread over the file, to keep the check short. In row i the third column
    // holds i * 3 + 2.
    for (long long i = 0; i < count; i += 9973)
        EXPECT_EQ(file.elements[0].rows[i][2], static_cast<double>(i * 3 + 2));
    // The sampling stops at row 299190, so the last row is checked on its own: 300000 * 3 - 1 =
    // 899999.
    EXPECT_EQ(file.elements[0].rows[count - 1][2], static_cast<double>(count * 3 - 1));
}

}  // namespace
