// The description URL parser: a table of URLs as cameras write them, and those refused.
#include <gtest/gtest.h>

#include "genicam/description_url.h"

using orvyn::genicam::parseDescriptionUrl;

namespace {

// Rows whose URL carries no query expect empty strings for schemaVersion and sha1.
struct UrlCase {
    const char *text;
    const char *fileName;
    std::uint64_t address, length;
    bool zipped;
    const char *schemaVersion;
    const char *sha1;
};

class DescriptionUrlParse : public ::testing::TestWithParam<UrlCase> {};

TEST_P(DescriptionUrlParse, findsNameAddressAndLength) {
    const auto &c = GetParam();
    auto url = parseDescriptionUrl(c.text);
    // The assertion ends the test on a refused URL, because the checks below dereference the
    // result.
    ASSERT_TRUE(url) << c.text << ": " << url.error().message;
    EXPECT_EQ(url->fileName, c.fileName);
    EXPECT_EQ(url->address, c.address);
    EXPECT_EQ(url->length, c.length);
    EXPECT_EQ(url->zipped, c.zipped);
    EXPECT_EQ(url->schemaVersion, c.schemaVersion);
    EXPECT_EQ(url->sha1, c.sha1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DescriptionUrlParse,
    ::testing::Values(
        UrlCase{"Local:Orvyn-OC01.xml;10000;1a2b", "Orvyn-OC01.xml", 0x10000, 0x1a2b, false, "", ""},
        UrlCase{"local:camera.zip;0x20000;0X400", "camera.zip", 0x20000, 0x400, true, "", ""},
        UrlCase{"Local:///Fake.XML;FFFF0000;10", "Fake.XML", 0xFFFF0000, 0x10, false, "", ""},
        UrlCase{"Local:cam.ZIP;8000;100?SchemaVersion=1.1.0", "cam.ZIP", 0x8000, 0x100, true, "1.1.0", ""},
        UrlCase{"Local:a.xml;0;4?SchemaVersion=1.0.0&SHA1=0123456789ABCDEF0123456789abcdef01234567", "a.xml",
                0, 4, false, "1.0.0", "0123456789abcdef0123456789abcdef01234567"},
        UrlCase{"Local:a.xml;10;20  ", "a.xml", 0x10, 0x20, false, "", ""}));

// messagePart is only a fragment of the expected message, so the rest of the wording can change
// without touching the table.
struct Refused {
    const char *text;
    const char *messagePart;
};

class DescriptionUrlRefused : public ::testing::TestWithParam<Refused> {};

TEST_P(DescriptionUrlRefused, isReportedWithItsText) {
    const auto &c = GetParam();
    auto url = parseDescriptionUrl(c.text);
    ASSERT_FALSE(url) << c.text;
    EXPECT_NE(url.error().message.find(c.messagePart), std::string::npos) << url.error().message;
    // An empty URL has no text to quote. For the others the first ten characters must appear in
    // the message, and substr simply stops early for a shorter text such as Ftp:x;1;2.
    if (*c.text) {
        EXPECT_NE(url.error().message.find(std::string(c.text).substr(0, 10)), std::string::npos);
    }
}

// The length 11223344556677889 has 17 hexadecimal digits, one more than 64 bits can hold, so it
// must be refused and not cut down. Two and four fields both fail the form check, which wants
// exactly three.
INSTANTIATE_TEST_SUITE_P(Table, DescriptionUrlRefused,
                         ::testing::Values(Refused{"File:///opt/cameras/model.xml", "names a file on a host"},
                                           Refused{"http://www.example.com/camera.zip", "web address"},
                                           Refused{"", "is empty"}, Refused{"Ftp:x;1;2", "scheme"},
                                           Refused{"Local:a.xml;10", "form Local:NAME;ADDRESS;LENGTH"},
                                           Refused{"Local:a.xml;10;20;30", "form Local:NAME;ADDRESS;LENGTH"},
                                           Refused{"Local:;10;20", "names no file"},
                                           Refused{"Local:a.xml;zz;20", "address"},
                                           Refused{"Local:a.xml;10;-5", "length"},
                                           Refused{"Local:a.xml;10;0", "length of zero"},
                                           Refused{"Local:a.xml;10;11223344556677889", "length"},
                                           Refused{"Local:a.xml;10;20?SHA1=xyz", "SHA1"}));

TEST(DescriptionUrl, registerTextEndsAtTheFirstNul) {
    const std::uint8_t bytes[] = {'L', 'o', 'c', 'a', 'l', ':', 0, 'x', 'y'};
    EXPECT_EQ(orvyn::genicam::urlText(bytes), "Local:");
    // This array holds no NUL, so the text has to end with the last byte of the array.
    const std::uint8_t full[] = {'a', 'b'};
    EXPECT_EQ(orvyn::genicam::urlText(full), "ab");
}

}  // namespace
