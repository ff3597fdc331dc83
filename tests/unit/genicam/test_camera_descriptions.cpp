// Descriptions as cameras serve them: found by the URL register, read from memory (plain or zipped),
// cached, refused when hostile; our emulator's description loaded and queried through its registers,
// and a fixture with every node type, checked by the GenICam reference tools.
#include <gtest/gtest.h>
#include <zip.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "emulator/emulated_camera.h"
#include "genicam/description_archive.h"
#include "genicam/node_map.h"
#include "lib/camera_description.h"
#include "lib/camera_features.h"
#include "lib/firmware_upload.h"
#include "memory_port.h"
#include "protocol/gvcp_firmware.h"
#include "protocol/registers.h"

namespace fs = std::filesystem;
using orvyn::camera::CameraDescription;
using orvyn::camera::readCameraDescription;
using orvyn::genicam::NodeMap;
using orvyn::testing::MemoryPort;

namespace {

// Owns a fresh directory for the length of a scope. A failed ASSERT returns from the test
// function, so the destructor still runs and the directory goes away on that path too.
class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the trailing XXXXXX in place, so the pattern has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/orvyn-genicam-test.XXXXXX";
        path = ::mkdtemp(pattern);
    }
    ~TempDir() {
        // With the error_code overload a failed removal is ignored; the throwing one could let an
        // exception leave the destructor, which ends the program.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

// A camera memory holding a URL at the First URL register and the bytes it names; counts what is read.
struct FakeMemory {
    // Keyed by start address. Storing at an address already present replaces that region, which is
    // how a test changes a register between two opens.
    std::map<std::uint32_t, std::vector<std::uint8_t>> regions;
    // Goes up for reads that start in the content region only. Reads of the URL registers or the
    // model name leave it alone, so it tells whether the description itself was fetched.
    int regionReads = 0;
    // Must agree with the hexadecimal address 10000 written in the test URLs; change both
    // together.
    std::uint32_t regionAddress = 0x10000;

    // Stores the text in a 512-byte register, with zeros after it that end the string. The text
    // must not be longer than 512 bytes, as the copy has no bound of its own.
    void url(std::uint32_t at, const std::string &text) {
        std::vector<std::uint8_t> bytes(512, 0);
        std::copy(text.begin(), text.end(), bytes.begin());
        regions[at] = bytes;
    }
    void content(const std::vector<std::uint8_t> &bytes) { regions[regionAddress] = bytes; }

    // The returned function reports success as an empty string and failure as a message. It holds
    // a pointer to this object, so the memory must outlive it, and regions changed later are seen
    // by the next read.
    orvyn::camera::MemoryReader reader() {
        return [this](std::uint32_t address, std::span<std::uint8_t> out) -> std::string {
            // Memory is read in whole 32-bit words. For a 50-byte file the caller has to ask for
            // 52 bytes and drop the last two; asking for 50 is refused here.
            if (address % 4 || out.size() % 4) return "unaligned READMEM";
            for (auto &[start, bytes] : regions) {
                // The region is chosen by the start address of the read alone. A read that runs
                // over the region's end does not go on into the next region but gets zeros for the
                // rest.
                if (address < start || address >= start + ((bytes.size() + 3) / 4 * 4)) continue;
                if (start == regionAddress) ++regionReads;
                for (std::size_t i = 0; i < out.size(); ++i) {
                    // Offset into the region. For 50 stored bytes, a 4-byte read at start + 48
                    // gives bytes 48 and 49 and then two zeros.
                    const std::size_t at = address - start + i;
                    out[i] = at < bytes.size() ? bytes[at] : 0;
                }
                return {};
            }
            // An address in no region reads as zeros and succeeds, so a register the test did not
            // fill, such as the second URL, looks like an empty string and not like a failed read.
            std::fill(out.begin(), out.end(), 0);
            return {};
        };
    }
};

std::vector<std::uint8_t> bytesOf(const std::string &s) {
    return {s.begin(), s.end()};
}

// Writes the length as the URLs here carry it, in hexadecimal without a 0x prefix: 64 becomes
// "40". The buffer has room for the 16 digits of a 64-bit size and the terminator.
std::string hexText(std::size_t v) {
    char b[24];
    std::snprintf(b, sizeof b, "%zX", v);
    return b;
}

// A zip archive holding `text` as `name`, made with libzip.
std::vector<std::uint8_t> zipOf(const std::string &name, const std::string &text, const fs::path &dir) {
    // The name is fixed, and ZIP_TRUNCATE below discards an archive already there, so a second
    // call with the same directory replaces the first one's file.
    const fs::path file = dir / "archive.zip";
    int error = 0;
    zip_t *z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    EXPECT_NE(z, nullptr);
    // The last argument, 0, leaves the buffer with the caller: libzip does not free it and reads
    // from it as late as zip_close, so the text must stay alive until then.
    zip_source_t *source = zip_source_buffer(z, text.data(), text.size(), 0);
    EXPECT_GE(zip_file_add(z, name.c_str(), source, ZIP_FL_OVERWRITE), 0);
    // libzip writes the archive when it is closed. Reading the file back before this would find no
    // finished archive.
    EXPECT_EQ(zip_close(z), 0);
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A single integer node with a constant value: it can be queried without a port, and the answer 42
// shows that the text survived the trip whole.
const std::string kSmall =
    orvyn::testing::description("<Integer Name=\"Answer\"><Value>42</Value></Integer>");

// Opens the same camera three times with one cache directory: the first open fills the cache, the
// second is served from it, and the third, under another model name, must go back to the camera.
TEST(CameraDescriptionRead, plainXmlIsReadThenCachedSoTheSecondOpenDoesNotReadIt) {
    TempDir tmp;
    FakeMemory camera;
    camera.content(bytesOf(kSmall));
    camera.url(orvyn::protocol::reg::FIRST_URL, "Local:Fixture.xml;10000;" + hexText(kSmall.size()));
    // Neither of the two directory levels exists yet, so the first open has to create both.
    const fs::path cache = tmp.path / "cache" / "orvyn";
    auto first = readCameraDescription(camera.reader(), cache);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_FALSE(first->fromCache);
    EXPECT_EQ(first->xml, kSmall);
    EXPECT_TRUE(first->cacheWarning.empty()) << first->cacheWarning;
    ASSERT_TRUE(fs::is_regular_file(first->cacheFile));
    // The cache directory is open to its owner alone (mode 0700). The mask drops special bits such
    // as setgid, which could be inherited from the parent and would spoil the comparison.
    EXPECT_EQ((fs::status(cache).permissions() & fs::perms::all), fs::perms::owner_all);
    // The count must already be above zero, or the equality after the second open would hold even
    // if the counter never moved.
    const int readsBefore = camera.regionReads;
    EXPECT_GT(readsBefore, 0);
    auto second = readCameraDescription(camera.reader(), cache);
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_TRUE(second->fromCache);
    EXPECT_EQ(second->xml, kSmall);
    // The second open may still read registers to learn the URL and the model; what it must not do
    // is touch the content region.
    EXPECT_EQ(camera.regionReads, readsBefore);
    auto map = NodeMap::load(second->xml);
    ASSERT_TRUE(map);
    EXPECT_EQ(*map->integer("Answer"), 42);
    // Another camera model with a description of the same name and length is not taken from the cache.
    camera.regions[orvyn::protocol::reg::MODEL_NAME] =
        bytesOf(std::string("Other model") + std::string(21, '\0'));
    // The name set above is 11 characters and 21 zeros, 32 bytes in all. During the first two
    // opens that register read as zeros, so the model is the one thing that differs.
    auto other = readCameraDescription(camera.reader(), cache);
    ASSERT_TRUE(other);
    EXPECT_FALSE(other->fromCache);
}

TEST(CameraDescriptionRead, zippedDescriptionIsUnzippedAndItsChecksumChecked) {
    TempDir tmp;
    FakeMemory camera;
    const auto zip = zipOf("Fixture.xml", kSmall, tmp.path);
    camera.content(zip);
    // The checksum is taken over the archive's bytes as the camera serves them, not over the XML
    // inside.
    const std::string sha = orvyn::genicam::sha1Hex(zip);
    camera.url(orvyn::protocol::reg::FIRST_URL,
               "Local:Fixture.zip;10000;" + hexText(zip.size()) + "?SHA1=" + sha);
    auto d = readCameraDescription(camera.reader(), tmp.path / "cache");
    ASSERT_TRUE(d) << d.error().message;
    EXPECT_EQ(d->xml, kSmall);
    // The checksum is part of the cache file's name, so descriptions with different checksums do
    // not share a file.
    EXPECT_NE(d->cacheFile.filename().string().find(sha), std::string::npos);
    // A checksum that does not match is refused (nothing cached under it).
    camera.url(orvyn::protocol::reg::FIRST_URL,
               "Local:Fixture.zip;10000;" + hexText(zip.size()) + "?SHA1=" + std::string(40, '0'));
    // The same cache directory already holds the good copy from the first read. It must not be
    // handed out for a URL that claims another checksum.
    auto bad = readCameraDescription(camera.reader(), tmp.path / "cache");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message.find("SHA-1"), std::string::npos) << bad.error().message;
}

// One URL that must be refused, with the bytes served at the content address and a piece of text
// the error has to contain.
struct RefusedCase {
    const char *what;
    std::string firstUrl;
    std::vector<std::uint8_t> content;
    const char *messagePart;
};

class CameraDescriptionRefused : public ::testing::TestWithParam<RefusedCase> {};

// The second URL register is left unfilled and reads as empty, so no usable second URL can turn
// the refusal of the first into a success.
TEST_P(CameraDescriptionRefused, isReportedWithTheUrlText) {
    const auto &c = GetParam();
    FakeMemory camera;
    camera.url(orvyn::protocol::reg::FIRST_URL, c.firstUrl);
    camera.content(c.content);
    auto d = readCameraDescription(camera.reader(), "");
    ASSERT_FALSE(d) << c.what;
    EXPECT_NE(d.error().message.find(c.messagePart), std::string::npos)
        << c.what << ": " << d.error().message;
}

// A zip archive keeps its central directory at the end, so cutting off the second half removes the
// index needed to find the entry. The table calls this twice, for the length and for the bytes,
// and relies on both calls giving the same size.
std::vector<std::uint8_t> truncatedZip() {
    TempDir tmp;
    auto z = zipOf("a.xml", kSmall + std::string(5000, ' '), tmp.path);
    z.resize(z.size() / 2);
    return z;
}

// The numbers in the URLs are hexadecimal. 7FFFFFFF asks for 2147483647 bytes; FFFFFFF0 plus 100
// is 1000000F0, past the last 32-bit address; 40 is 64, the count of x bytes served, so that case
// fails for its content and not for its length.
INSTANTIATE_TEST_SUITE_P(
    Table, CameraDescriptionRefused,
    ::testing::Values(
        RefusedCase{"a file on the host", "File:///usr/share/camera.xml", {}, "File:///usr/share/camera.xml"},
        RefusedCase{"a web address", "http://example.com/camera.zip", {}, "http://example.com/camera.zip"},
        RefusedCase{"an empty URL register", "", {}, "is empty"},
        RefusedCase{"a length beyond the limit", "Local:big.xml;10000;7FFFFFFF", {}, "more than"},
        RefusedCase{"past the 32-bit memory", "Local:a.xml;FFFFFFF0;100", {}, "runs past"},
        RefusedCase{"a zip that is not one", "Local:a.zip;10000;40", std::vector<std::uint8_t>(64, 'x'),
                    "no zip archive"},
        RefusedCase{"a truncated zip", "Local:a.zip;10000;" + hexText(truncatedZip().size()), truncatedZip(),
                    "Local:a.zip"}));

// A first URL that does not lead into the camera's memory is no final failure as long as the
// second one does.
TEST(CameraDescriptionRead, theSecondUrlIsUsedWhenTheFirstPointsOffTheCamera) {
    FakeMemory camera;
    camera.content(bytesOf(kSmall));
    camera.url(orvyn::protocol::reg::FIRST_URL, "http://example.com/camera.xml");
    camera.url(orvyn::protocol::reg::SECOND_URL, "Local:Fixture.xml;10000;" + hexText(kSmall.size()));
    auto d = readCameraDescription(camera.reader(), "");
    ASSERT_TRUE(d) << d.error().message;
    EXPECT_EQ(d->xml, kSmall);
}

TEST(CameraDescriptionRead, aZipBombStopsAtTheLimit) {
    TempDir tmp;
    // 48 MiB of zeros pack into a few tens of kilobytes.
    const auto zip = zipOf("bomb.xml", std::string(48u << 20, '\0'), tmp.path);
    // Keeps the premise honest: the packed size is far below the unpacked one, so the refusal that
    // follows must come from counting what is unpacked.
    ASSERT_LT(zip.size(), 1u << 20);
    // The case holds as long as kMaxDescriptionBytes stays under the 48 MiB packed above.
    auto text = orvyn::genicam::unzipDescription(zip, orvyn::camera::kMaxDescriptionBytes);
    ASSERT_FALSE(text);
    EXPECT_NE(text.error().message.find("unpacks to more than"), std::string::npos) << text.error().message;
}

// ---- our emulator's description, read from its memory and queried through its registers ----

class EmulatorPort : public orvyn::genicam::RegisterPort {
public:
    // Keeps a reference, so the camera must be declared before the port and outlive it.
    explicit EmulatorPort(orvyn::emulator::EmulatedCamera &camera) : camera_(camera) {}
    std::string read(std::uint64_t address, std::span<std::uint8_t> out) override {
        // The node map works with 64-bit addresses, the camera's memory with 32-bit ones, hence
        // the cast. Any status but Success becomes a non-empty string, which is how a port reports
        // failure.
        const auto s = camera_.readMemory(static_cast<std::uint32_t>(address), out, kPeer,
                                          orvyn::emulator::Clock::now());
        return s == orvyn::protocol::GvcpStatus::Success ? "" : "READMEM refused";
    }
    std::string write(std::uint64_t address, std::span<const std::uint8_t> data) override {
        // The write goes out as the same peer as the reads. The camera wants that peer to hold the
        // control privilege, so tests write CCP as kPeer before they set features.
        const auto s = camera_.writeMemory(static_cast<std::uint32_t>(address), data, kPeer,
                                           orvyn::emulator::Clock::now());
        return s == orvyn::protocol::GvcpStatus::Success ? "" : "WRITEMEM refused";
    }
    // A loopback endpoint used for every access, direct register calls in the tests included, so
    // that the camera sees one and the same controller.
    static constexpr orvyn::net::Endpoint kPeer{0x7F000001, 40000};

private:
    orvyn::emulator::EmulatedCamera &camera_;
};

// The emulator's description, read from its memory through `port`, and loaded.
orvyn::genicam::Result<NodeMap> emulatorMap(EmulatorPort &port, std::string *xml = nullptr) {
    // The port is used here just to fetch the text. The returned map is not connected to it: the
    // caller sets a port or hands both to CameraFeatures before reading registers.
    auto d = readCameraDescription(
        [&](std::uint32_t address, std::span<std::uint8_t> out) { return port.read(address, out); }, "");
    if (!d) return d.error();
    // Filled before the text is parsed, so the caller has the XML even when loading fails.
    if (xml) *xml = d->xml;
    return NodeMap::load(d->xml);
}

// A 640x480 emulated camera, its description read from its memory and loaded onto its registers.
struct EmulatorWithMap {
    // Set by a lambda called on the spot, because the camera below is built from the options while
    // the members are being initialised, before the constructor's body runs.
    orvyn::emulator::CameraOptions options = [] {
        orvyn::emulator::CameraOptions o;
        o.width = 640;
        o.height = 480;
        return o;
    }();
    // The order of the members matters: the camera needs the options, the port needs the camera,
    // and destruction in reverse order drops the map before the port it reads through.
    orvyn::emulator::EmulatedCamera camera{options, orvyn::emulator::PersistentSettings{}, nullptr};
    EmulatorPort port{camera};
    // Stays empty when reading or loading failed, and problem then holds the message. Tests check
    // it before anything else.
    std::optional<NodeMap> map;
    std::string problem;

    // ASSERT macros cannot be used in a constructor, as they return a value-less result from a
    // function, so failures are kept in problem for the test to report.
    EmulatorWithMap() {
        auto d = readCameraDescription(
            [&](std::uint32_t address, std::span<std::uint8_t> out) { return port.read(address, out); }, "");
        if (!d) {
            problem = d.error().message;
            return;
        }
        auto loaded = NodeMap::load(d->xml);
        if (!loaded) {
            problem = loaded.error().message;
            return;
        }
        map.emplace(std::move(*loaded));
        // The map now refers to the port member of this very object, so the struct must stay where
        // it was built and not be copied or moved.
        map->setPort(&port);
    }
};

TEST(EmulatorDescription, loadsAndAnswersItsImageFeatures) {
    EmulatorWithMap e;
    ASSERT_TRUE(e.map) << e.problem;
    auto &map = e.map;
    EXPECT_EQ(*map->integer("Width"), 640);
    EXPECT_EQ(*map->integer("Height"), 480);
    auto format = map->enumeration("PixelFormat");
    ASSERT_TRUE(format) << format.error().message;
    EXPECT_EQ(*format, "RGB8");
    auto payload = map->integer("PayloadSize");
    ASSERT_TRUE(payload) << payload.error().message;
    // RGB8 takes three bytes a pixel: 640 * 480 * 3 = 921600.
    EXPECT_EQ(*payload, 640 * 480 * 3);
    auto vendor = map->string("DeviceVendorName");
    ASSERT_TRUE(vendor) << vendor.error().message;
    EXPECT_FALSE(vendor->empty());
    EXPECT_TRUE(map->has("AcquisitionStart"));
    EXPECT_TRUE(map->has("AcquisitionStop"));
    // Every feature of the description gives a value or a reason, none crashes.
    for (const auto &name : map->nodeNames()) (void)map->valueText(name);
}

// ---- a fixture of every node type, as standard consumers read it ----

fs::path fixture() {
    return fs::path(ORVYN_GENICAM_TEST_DATA) / "all_node_types.xml";
}

TEST(AllNodeTypesFixture, isValidGenicamForTheSchemaAndTheReferenceParser) {
    // The checker lives in a directory beside the source tree, not inside it; without it the test
    // fails instead of being skipped.
    const fs::path check = fs::path(ORVYN_SOURCE_DIR).parent_path() / "shared" / "genicam" / "check-xml";
    ASSERT_TRUE(fs::exists(check)) << check;
    // The checker's standard error is folded into the pipe, so its complaints show up in the
    // failure message.
    const std::string command = check.string() + " " + fixture().string() + " 2>&1";
    FILE *p = ::popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    const int status = ::pclose(p);
    EXPECT_EQ(status, 0) << out;
    // A zero exit status is not enough: both lines must be there, so a checker that left out one
    // of its two halves does not pass.
    EXPECT_NE(out.find("PASS schema"), std::string::npos) << out;
    EXPECT_NE(out.find("PASS reference parser"), std::string::npos) << out;
}

// The steps build on each other through one register memory, and the lock comes at the end because
// it would refuse the earlier writes to Width and PixelFormat.
TEST(AllNodeTypesFixture, everyFeatureAnswersThroughTheNodeMap) {
    std::ifstream in(fixture());
    std::stringstream text;
    text << in.rdbuf();
    auto loaded = NodeMap::load(text.str());
    ASSERT_TRUE(loaded) << loaded.error().message;
    NodeMap &map = *loaded;
    MemoryPort port;
    port.putBigEndian32(0x104, 1920);        // SensorWidthReg
    port.putBigEndian32(0x108, 0x0000021C);  // HeightReg: 540 in the low 16 bits
    port.putBigEndian32(0x10C, 0x01080001);  // Mono8
    port.putBigEndian32(0x118, 40000);       // a 40 ms frame period
    map.setPort(&port);
    ASSERT_TRUE(map.setInteger("Width", 960));
    EXPECT_EQ(*map.integer("Height"), 540);
    EXPECT_EQ(*map.integer("PayloadSize"), 960 * 540);
    // The payload follows the new format at once: 960 * 540 is 518400 for Mono8 and 1555200 for
    // RGB8, so a stale value would be caught.
    ASSERT_TRUE(map.setEnumeration("PixelFormat", "RGB8"));
    EXPECT_EQ(*map.integer("PayloadSize"), 960 * 540 * 3);
    // 1928 lies past the sensor width of 1920 put at 0x104, a limit that comes from a register and
    // not from a constant in the test.
    EXPECT_EQ(map.setInteger("Width", 1928).error().reason, orvyn::genicam::Error::Reason::OutOfRange);
    // The register holds a period in microseconds and the feature gives a rate: 1000000 / 40000 =
    // 25.
    EXPECT_DOUBLE_EQ(*map.floating("AcquisitionFrameRate"), 25.0);
    ASSERT_TRUE(map.setBoolean("ReverseX", true));
    EXPECT_EQ(port.bigEndian32(0x110) & 1u, 1u);
    ASSERT_TRUE(map.execute("AcquisitionStart"));
    EXPECT_EQ(port.bigEndian32(0x114), 1u);
    ASSERT_TRUE(map.setInteger("Gain", 3));
    // The register holds four times the feature's value, so 3 is stored as 12; this checks the
    // conversion in the writing direction.
    EXPECT_EQ(port.bigEndian32(0x11C), 12u);
    const float raw = 130.0f;  // 130 * 0.5 - 40 = 25 degrees
    std::uint32_t u;
    // Copies the float's bit pattern into an integer, since the register holds the IEEE 754 bits
    // and not a converted number.
    std::memcpy(&u, &raw, 4);
    port.putBigEndian32(0x120, u);
    EXPECT_DOUBLE_EQ(*map.floating("DeviceTemperature"), 25.0);
    ASSERT_TRUE(map.setString("DeviceUserID", "left"));
    EXPECT_EQ(*map.string("DeviceUserID"), "left");
    // The index selects which address LutValue stands for; with 3 the value must land at 0x16C.
    ASSERT_TRUE(map.setInteger("LutIndex", 3));
    ASSERT_TRUE(map.setInteger("LutValue", 77));
    EXPECT_EQ(port.bigEndian32(0x16C), 77u);
    EXPECT_EQ(map.valueText("UserData")->size(), 16u);
    ASSERT_TRUE(map.setInteger("TLParamsLocked", 1));
    // 640 is a width the sensor could take, so the refusal can be put down to the lock and not to
    // the range.
    EXPECT_EQ(map.setInteger("Width", 640).error().reason, orvyn::genicam::Error::Reason::Locked);
    EXPECT_EQ(map.setEnumeration("PixelFormat", "Mono8").error().reason,
              orvyn::genicam::Error::Reason::Locked);
    EXPECT_EQ(*map.features("Root"),
              (std::vector<std::string>{"ImageFormatControl", "AcquisitionControl", "DeviceControl"}));
}

}  // namespace

namespace {

// The image region as a standard consumer sets it through our description: within its ranges (the
// offsets narrow Width's maximum), locked while TLParamsLocked is 1 and while acquisition runs; the
// transport bits are Booleans and the timestamp latch a command.
TEST(EmulatorDescription, regionIsSetWithinItsRangesAndLockedWhileAcquiring) {
    namespace reg = orvyn::protocol::reg;
    using Reason = orvyn::genicam::Error::Reason;
    EmulatorWithMap e;
    ASSERT_TRUE(e.map) << e.problem;
    auto &map = e.map;
    auto &camera = e.camera;
    // Control is taken first, because the camera refuses writes from a peer without it.
    ASSERT_EQ(
        camera.writeRegister(reg::CCP, reg::CCP_CONTROL, EmulatorPort::kPeer, orvyn::emulator::Clock::now()),
        orvyn::protocol::GvcpStatus::Success);

    // The width shrinks before the offset grows: at the full 640 pixels there is no room for an
    // offset of 16.
    ASSERT_TRUE(map->setInteger("Width", 320));
    ASSERT_TRUE(map->setInteger("OffsetX", 16));
    // Looks into the camera's own settings and not back through the map, which shows that the
    // write arrived.
    EXPECT_EQ(camera.streamSettings().image.width, 320u);
    EXPECT_EQ(camera.streamSettings().image.offsetX, 16u);
    auto range = map->integerRange("Width");
    ASSERT_TRUE(range) << range.error().message;
    // 640 sensor columns less the offset of 16 leave 624, so the full width that was valid at
    // offset 0 is now out of range.
    EXPECT_EQ(range->max, 624);
    EXPECT_EQ(map->setInteger("Width", 640).error().reason, Reason::OutOfRange);
    EXPECT_EQ(*map->integer("PayloadSize"), 320 * 480 * 3);
    auto rate = map->floating("AcquisitionFrameRate");
    ASSERT_TRUE(rate) << rate.error().message;
    ASSERT_TRUE(map->setFloat("AcquisitionFrameRate", 12));
    EXPECT_EQ(camera.streamSettings().fps, 12u);

    ASSERT_TRUE(map->setInteger("TLParamsLocked", 1));
    EXPECT_EQ(map->setInteger("Width", 256).error().reason, Reason::Locked);
    // The lock is cleared before the start, so the next refusal has to come from the running
    // acquisition and not from TLParamsLocked.
    ASSERT_TRUE(map->setInteger("TLParamsLocked", 0));
    ASSERT_TRUE(map->execute("AcquisitionStart"));
    EXPECT_EQ(map->setInteger("Height", 200).error().reason, Reason::Locked);
    ASSERT_TRUE(map->execute("AcquisitionStop"));
    EXPECT_TRUE(map->setInteger("Height", 200));

    ASSERT_TRUE(map->setBoolean("GevSCPSDoNotFragment", true));
    std::uint32_t scps = 0;
    ASSERT_EQ(camera.readRegister(reg::SCPS0, scps, EmulatorPort::kPeer, orvyn::emulator::Clock::now()),
              orvyn::protocol::GvcpStatus::Success);
    EXPECT_NE(scps & reg::SCPS_DO_NOT_FRAGMENT, 0u);
    // The latch must run before the value is read, as TimestampLatchValue gives the time captured
    // by the command.
    ASSERT_TRUE(map->execute("TimestampLatch"));
    auto latched = map->integer("TimestampLatchValue");
    ASSERT_TRUE(latched) << latched.error().message;
    EXPECT_GT(*latched, 0);
}

// ---- the standard features the library needs, on our emulator and on the fixture ----

TEST(CameraFeatures, emulatorSensorAndAcquisitionThroughItsDescription) {
    orvyn::emulator::CameraOptions options;
    options.width = 320;
    options.height = 200;
    orvyn::emulator::EmulatedCamera camera(options, orvyn::emulator::PersistentSettings{}, nullptr);
    auto port = std::make_unique<EmulatorPort>(camera);
    auto map = emulatorMap(*port);
    ASSERT_TRUE(map) << map.error().message;
    // Both the map and the port move into the features object, so the locals are spent after this.
    // The port object itself stays at its address, and the camera, declared earlier, outlives it.
    orvyn::camera::CameraFeatures features(std::move(*map), std::move(port));
    auto sensor = features.sensor();
    ASSERT_TRUE(sensor) << sensor.error().message;
    EXPECT_EQ(sensor->width, 320u);
    EXPECT_EQ(sensor->height, 200u);
    EXPECT_EQ(sensor->pixelFormat, 0x02180014u);  // RGB8
    EXPECT_EQ(sensor->payloadSize, 320u * 200u * 3u);
    // Writes need the control privilege, as from any controller.
    ASSERT_EQ(camera.writeRegister(orvyn::protocol::reg::CCP, 2, EmulatorPort::kPeer,
                                   orvyn::emulator::Clock::now()),
              orvyn::protocol::GvcpStatus::Success);
    auto started = features.startAcquisition();
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_TRUE(camera.streamSettings().acquisition);
    auto stopped = features.stopAcquisition();
    ASSERT_TRUE(stopped) << stopped.error().message;
    EXPECT_FALSE(camera.streamSettings().acquisition);
}

TEST(CameraFeatures, fixtureLocksTransportParametersWhileAcquiring) {
    std::ifstream in(fixture());
    std::stringstream text;
    text << in.rdbuf();
    auto map = NodeMap::load(text.str());
    ASSERT_TRUE(map) << map.error().message;
    auto owned = std::make_unique<MemoryPort>();
    // Taken before ownership moves, so the test can still look into the memory. It is valid for as
    // long as the features object lives.
    MemoryPort &port = *owned;
    port.putBigEndian32(0x100, 640);
    port.putBigEndian32(0x104, 1920);
    port.putBigEndian32(0x108, 480);
    port.putBigEndian32(0x10C, 0x01080001);
    // A period of 20000 microseconds, read back below as 1000000 / 20000 = 50 frames a second.
    port.putBigEndian32(0x118, 20000);
    orvyn::camera::CameraFeatures features(std::move(*map), std::move(owned));
    auto sensor = features.sensor();
    ASSERT_TRUE(sensor) << sensor.error().message;
    EXPECT_EQ(sensor->width, 640u);
    EXPECT_EQ(sensor->height, 480u);
    EXPECT_EQ(sensor->payloadSize, 640u * 480u);
    EXPECT_EQ(sensor->offsetX, 0u);
    ASSERT_TRUE(sensor->frameRate);
    EXPECT_DOUBLE_EQ(*sensor->frameRate, 50.0);
    ASSERT_TRUE(features.startAcquisition());
    EXPECT_EQ(port.bigEndian32(0x114), 1u);
    // Starting does two things through the description: it executes the start command and sets
    // TLParamsLocked to 1, which then blocks Width.
    EXPECT_EQ(*features.nodeMap().integer("TLParamsLocked"), 1);
    EXPECT_EQ(features.nodeMap().setInteger("Width", 320).error().reason,
              orvyn::genicam::Error::Reason::Locked);
    // The fixture has no AcquisitionStop: the stop says so, and the lock is released all the same.
    auto stopped = features.stopAcquisition();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().reason, orvyn::genicam::Error::Reason::UnknownNode);
    EXPECT_EQ(*features.nodeMap().integer("TLParamsLocked"), 0);
    EXPECT_TRUE(features.nodeMap().setInteger("Width", 320));
}

// ---- the firmware's status through the description: our emulator's features, or none ----

enum class FirmwareDescription { Emulator, EmulatorWithoutImage, Fixture };

// Which description the camera presents, and what the firmware queries must answer for it; a
// feature that is absent gives false or 0.
struct FirmwareCase {
    const char *name;
    FirmwareDescription description;
    bool uploadable, outdated;
    std::uint32_t version, uploadMs, frameRate;
};

class FirmwareThroughDescription : public ::testing::TestWithParam<FirmwareCase> {};

TEST_P(FirmwareThroughDescription, givesStateVersionAndDurationOnlyWhereItsFeaturesAre) {
    const FirmwareCase &c = GetParam();
    orvyn::emulator::CameraOptions options;
    options.width = 320;
    options.height = 200;
    options.fps = 25;
    options.uploadMs = 700;
    orvyn::emulator::PersistentSettings settings;
    settings.firmwareVersion = orvyn::protocol::FIRMWARE_VERSION_OUTDATED;
    // Built for the fixture case too, where it goes unused. It is declared ahead of the port and
    // the features, which may refer to it until they are destroyed.
    orvyn::emulator::EmulatedCamera camera(options, settings, nullptr);
    std::unique_ptr<orvyn::genicam::RegisterPort> port;
    std::string xml;
    if (c.description == FirmwareDescription::Fixture) {
        std::ifstream in(fixture());
        std::stringstream text;
        text << in.rdbuf();
        xml = text.str();
        auto memory = std::make_unique<MemoryPort>();
        memory->putBigEndian32(0x118, 20000);  // the fixture's frame period: 50 Hz
        port = std::move(memory);
    } else {
        auto emulator = std::make_unique<EmulatorPort>(camera);
        // This map is a check on the way; what is kept is the text, which may be edited below and
        // is then loaded again.
        auto loaded = emulatorMap(*emulator, &xml);
        ASSERT_TRUE(loaded) << loaded.error().message;
        port = std::move(emulator);
    }
    if (c.description == FirmwareDescription::EmulatorWithoutImage) {
        // The search depends on the exact layout of the emulator's XML, indentation included. The
        // assertion below fails if that layout changes, so the case cannot quietly run on an
        // unedited description.
        const auto begin = xml.find("  <Register Name=\"OrvynFirmwareImage\">");
        ASSERT_NE(begin, std::string::npos);
        const auto end = xml.find("</Register>\n", begin);
        // Removes the element with its closing tag and newline: the length runs from begin to 12
        // characters past end.
        xml.erase(begin, end + std::strlen("</Register>\n") - begin);
    }
    auto map = NodeMap::load(xml);
    ASSERT_TRUE(map) << map.error().message;
    orvyn::camera::CameraFeatures features(std::move(*map), std::move(port));

    orvyn::camera::FirmwareStatus status;
    // A description without firmware features is a valid answer and not an error: the outcome is
    // Ok in the fixture case as well.
    ASSERT_EQ(orvyn::camera::readFirmwareStatus(features, status), orvyn::camera::Outcome::Ok);
    EXPECT_EQ(status.uploadable, c.uploadable);
    EXPECT_EQ(status.outdated, c.outdated);
    EXPECT_EQ(status.version, c.version);
    // Starts at 1 so that an expected 0 proves the call wrote it.
    std::uint32_t ms = 1;
    ASSERT_EQ(orvyn::camera::readUploadDuration(features, ms), orvyn::camera::Outcome::Ok);
    EXPECT_EQ(ms, c.uploadMs);
    EXPECT_EQ(features.frameRate(), c.frameRate);
}

// Without the image region both flags turn false, while version and duration are still reported.
// The names become part of the test names, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, FirmwareThroughDescription,
    ::testing::Values(FirmwareCase{"emulatorOutdated", FirmwareDescription::Emulator, true, true,
                                   orvyn::protocol::FIRMWARE_VERSION_OUTDATED, 700, 25},
                      // Saying it needs an upload is not enough without the means to do one.
                      FirmwareCase{"noFirmwareImage", FirmwareDescription::EmulatorWithoutImage, false, false,
                                   orvyn::protocol::FIRMWARE_VERSION_OUTDATED, 700, 25},
                      FirmwareCase{"noFirmwareFeatures", FirmwareDescription::Fixture, false, false, 0, 0,
                                   50}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(FirmwareThroughDescription, uploadWritesTheRegionWholeAndAppliesThroughTheCommand) {
    orvyn::emulator::CameraOptions options;
    // With no upload time to wait for, the new version and state can be checked right after the
    // apply command.
    options.uploadMs = 0;
    orvyn::emulator::PersistentSettings settings;
    settings.firmwareVersion = orvyn::protocol::FIRMWARE_VERSION_OUTDATED;
    orvyn::emulator::EmulatedCamera camera(options, settings, nullptr);
    auto port = std::make_unique<EmulatorPort>(camera);
    auto map = emulatorMap(*port);
    ASSERT_TRUE(map) << map.error().message;
    // The length is asked before a port is set, so it has to come from the description alone.
    auto region = map->length("OrvynFirmwareImage");
    ASSERT_TRUE(region) << region.error().message;
    EXPECT_EQ(*region, orvyn::protocol::reg::FIRMWARE_REGION_SIZE);
    ASSERT_EQ(camera.writeRegister(orvyn::protocol::reg::CCP, 2, EmulatorPort::kPeer,
                                   orvyn::emulator::Clock::now()),
              orvyn::protocol::GvcpStatus::Success);
    auto image = orvyn::protocol::buildFirmwareImage(orvyn::protocol::FIRMWARE_VERSION_CURRENT, 1024);
    // Brings the image to the exact length of the region, with zeros behind it, because a write of
    // any other length is not accepted.
    image.resize(*region, 0);
    // emulatorMap returns a map without a port; the register accesses from here on need one.
    map->setPort(port.get());
    EXPECT_FALSE(map->setBytes("OrvynFirmwareImage", std::span(image).first(100)))
        << "the region is written whole";
    ASSERT_TRUE(map->setBytes("OrvynFirmwareImage", image));
    // The image has to be in the region before the command runs, since applying works on what was
    // written there.
    auto applied = map->execute("OrvynFirmwareApply");
    ASSERT_TRUE(applied) << applied.error().message;
    EXPECT_EQ(*map->integer("OrvynFirmwareVersion"), orvyn::protocol::FIRMWARE_VERSION_CURRENT);
    EXPECT_EQ(*map->integer("OrvynFirmwareState"), orvyn::protocol::reg::FIRMWARE_STATE_CURRENT);
}

}  // namespace
