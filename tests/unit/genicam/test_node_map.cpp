// The node map engine on small descriptions over a memory port: a table of fixtures per node type and
// attribute, the cache, access and the errors it answers instead of crashing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "genicam/node_map.h"
#include "memory_port.h"

using orvyn::genicam::Access;
using orvyn::genicam::Error;
using orvyn::genicam::NodeMap;
using orvyn::testing::description;
using orvyn::testing::MemoryPort;

namespace {

// Serves the tests whose description has to load. The tests of refused documents call
// NodeMap::load directly, since they need the error.
NodeMap load(const std::string &nodes) {
    auto map = NodeMap::load(description(nodes));
    EXPECT_TRUE(map) << map.error().message;
    // ASSERT macros cannot be used in a function that returns a value, and there is no map to
    // return after a failure, so the whole test program stops here.
    if (!map) std::abort();
    return std::move(*map);
}

std::string intReg(const std::string &name, const std::string &address, const std::string &extra,
                   const std::string &length = "4") {
    // The arguments go into the XML as text, so address and length can be written in decimal or
    // hexadecimal, or with a value the map must refuse. Without the extra elements the register is
    // little-endian, unsigned and cached.
    return "<IntReg Name=\"" + name + "\"><Address>" + address + "</Address><Length>" + length +
           "</Length><AccessMode>RW</AccessMode><pPort>Device</pPort>" + extra + "</IntReg>";
}

// ---- registers: byte order, sign, length, bit fields ----

struct RegisterCase {
    const char *what;
    std::string node;                 // the node "V" reads
    std::vector<std::uint8_t> bytes;  // at 0x100
    // Signed 64 bits hold both -2 and the unsigned 4294967294, which the same four bytes give
    // depending on the Sign element.
    std::int64_t value;
};

class RegisterValue : public ::testing::TestWithParam<RegisterCase> {};

TEST_P(RegisterValue, readsAndWritesBack) {
    const auto &c = GetParam();
    auto map = load(c.node);
    MemoryPort port;
    // The bytes are placed directly in the port's memory before the first read, so no cached value
    // can hide them.
    std::copy(c.bytes.begin(), c.bytes.end(), port.memory.begin() + 0x100);
    // The map is given the address of a local port, so the port has to stay alive for as long as
    // the test reads or writes through the map.
    map.setPort(&port);
    auto v = map.integer("V");
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(*v, c.value) << c.what;
    // Writing the value back leaves the bytes as they were (other bits of a field's register too).
    const auto before = std::vector<std::uint8_t>(port.memory.begin() + 0x100, port.memory.begin() + 0x108);
    // Eight bytes are compared, the longest register in the table, so for a register of 2 or 4
    // bytes a change behind its end shows up too.
    ASSERT_TRUE(map.setInteger("V", c.value)) << c.what;
    EXPECT_EQ(std::vector<std::uint8_t>(port.memory.begin() + 0x100, port.memory.begin() + 0x108), before)
        << c.what;
}

// Endianess is the spelling the GenApi schema uses for this element. Correcting it here would name
// an element that the schema does not have.
const char *kBig = "<Endianess>BigEndian</Endianess>";
const char *kSigned = "<Sign>Signed</Sign>";

// With big-endian numbering bit 0 is the top bit, so LSB 31 and MSB 16 select the low half: AB CD
// 05 DC gives 0x05DC = 1500. Little-endian numbering starts at the lowest bit: A5 FF 00 00 reads
// as 0xFFA5, and bits 4 to 7 of it are 0xA. A signed field extends its own top bit, so the four
// bits 1111 are -1. Two Address elements are summed, 0xF0 + 0x10 = 0x100.
INSTANTIATE_TEST_SUITE_P(
    Table, RegisterValue,
    ::testing::Values(
        RegisterCase{"big-endian 4", intReg("V", "0x100", kBig), {0x00, 0x00, 0x01, 0x40}, 320},
        RegisterCase{"little-endian 4 (the default)", intReg("V", "0x100", ""), {0x40, 0x01, 0, 0}, 320},
        RegisterCase{"signed big-endian",
                     intReg("V", "0x100", std::string(kBig) + kSigned),
                     {0xFF, 0xFF, 0xFF, 0xFE},
                     -2},
        RegisterCase{
            "unsigned big-endian high bit", intReg("V", "0x100", kBig), {0xFF, 0xFF, 0xFF, 0xFE}, 4294967294},
        RegisterCase{"2 bytes", intReg("V", "0x100", kBig, "2"), {0x12, 0x34}, 0x1234},
        RegisterCase{"8 bytes", intReg("V", "0x100", kBig, "8"), {0, 0, 0, 1, 0, 0, 0, 2}, 0x100000002},
        RegisterCase{"two Address elements add",
                     "<IntReg Name=\"V\"><Address>0xF0</Address><Address>0x10</Address>"
                     "<Length>4</Length><AccessMode>RW</AccessMode><pPort>Device</pPort>"
                     "<Endianess>BigEndian</Endianess></IntReg>",
                     {0, 0, 0, 9},
                     9},
        RegisterCase{
            "masked low 16 bits, big-endian numbering",
            "<MaskedIntReg Name=\"V\"><Address>0x100</Address><Length>4</Length><AccessMode>RW</AccessMode>"
            "<pPort>Device</pPort><LSB>31</LSB><MSB>16</MSB><Endianess>BigEndian</Endianess></MaskedIntReg>",
            {0xAB, 0xCD, 0x05, 0xDC},
            1500},
        RegisterCase{
            "masked bit 0 big-endian is the top bit",
            "<MaskedIntReg Name=\"V\"><Address>0x100</Address><Length>4</Length><AccessMode>RW</AccessMode>"
            "<pPort>Device</pPort><Bit>0</Bit><Endianess>BigEndian</Endianess></MaskedIntReg>",
            {0x80, 0x12, 0x34, 0x56},
            1},
        RegisterCase{
            "masked little-endian bits 4..7",
            "<MaskedIntReg Name=\"V\"><Address>0x100</Address><Length>4</Length><AccessMode>RW</AccessMode>"
            "<pPort>Device</pPort><LSB>4</LSB><MSB>7</MSB></MaskedIntReg>",
            {0xA5, 0xFF, 0, 0},
            0xA},
        RegisterCase{
            "masked signed field",
            "<MaskedIntReg Name=\"V\"><Address>0x100</Address><Length>4</Length><AccessMode>RW</AccessMode>"
            "<pPort>Device</pPort><LSB>3</LSB><MSB>0</MSB><Sign>Signed</Sign><Endianess>BigEndian</Endianess>"
            "</MaskedIntReg>",
            {0xF0, 0, 0, 0},
            -1},
        RegisterCase{
            "struct entry",
            "<StructReg Comment=\"s\"><Address>0x100</Address><Length>4</Length><AccessMode>RW</AccessMode>"
            "<pPort>Device</pPort><Endianess>BigEndian</Endianess>"
            "<StructEntry Name=\"Other\"><Bit>31</Bit></StructEntry>"
            "<StructEntry Name=\"V\"><LSB>15</LSB><MSB>8</MSB></StructEntry></StructReg>",
            {0x11, 0x22, 0x33, 0x44},
            0x22}));

// Low covers bits 24 to 31 in big-endian numbering, the last byte of the register, and Top is the
// highest bit. Both take address, length and port from the enclosing StructReg.
TEST(NodeMapRegisters, structEntriesShareOneRegisterAndKeepEachOthersBits) {
    auto map = load(
        "<StructReg Comment=\"flags\"><Address>0x100</Address><Length>4</Length><AccessMode>RW</AccessMode>"
        "<pPort>Device</pPort><Endianess>BigEndian</Endianess><Cachable>NoCache</Cachable>"
        "<StructEntry Name=\"Low\"><LSB>31</LSB><MSB>24</MSB></StructEntry>"
        "<StructEntry Name=\"Top\"><Bit>0</Bit><AccessMode>RO</AccessMode></StructEntry></StructReg>");
    MemoryPort port;
    port.putBigEndian32(0x100, 0x80000000);
    map.setPort(&port);
    // Writing a field must merge it into the current register content: 0x80000000 with 0x7F in the
    // low byte becomes 0x8000007F. Writing the field alone would clear Top.
    ASSERT_TRUE(map.setInteger("Low", 0x7F));
    EXPECT_EQ(port.bigEndian32(0x100), 0x8000007Fu);
    EXPECT_EQ(*map.integer("Top"), 1);
    // The entry's own RO overrides the RW of the enclosing StructReg, and a write to a read-only
    // node is reported as Locked.
    EXPECT_EQ(map.setInteger("Top", 0).error().reason, Error::Reason::Locked);
    // With no Min or Max given, the range follows from the field's width: eight unsigned bits
    // reach 255.
    EXPECT_EQ((*map.integerRange("Low")).max, 255);
}

// The two registers differ in both respects: F4 is a big-endian 4-byte float, F8 an 8-byte double
// in the default little-endian order. 1.5 and -0.25 are exact in binary, so no rounding disturbs
// the comparison.
TEST(NodeMapRegisters, floatRegistersInBothLengthsAndOrders) {
    auto map = load(
        "<FloatReg Name=\"F4\"><Address>0x100</Address><Length>4</Length><AccessMode>RW</AccessMode>"
        "<pPort>Device</pPort><Endianess>BigEndian</Endianess></FloatReg>"
        "<FloatReg Name=\"F8\"><Address>0x200</Address><Length>8</Length><AccessMode>RW</AccessMode>"
        "<pPort>Device</pPort></FloatReg>");
    MemoryPort port;
    map.setPort(&port);
    ASSERT_TRUE(map.setFloat("F4", 1.5));
    EXPECT_EQ(port.bigEndian32(0x100), 0x3FC00000u);  // 1.5f
    EXPECT_DOUBLE_EQ(*map.floating("F4"), 1.5);
    ASSERT_TRUE(map.setFloat("F8", -0.25));
    EXPECT_EQ(port.memory[0x207], 0xBF);  // little-endian double: sign and exponent in the last byte
    // Dropping the cache forces the next read to decode the bytes in memory. Otherwise the value
    // just written could be answered without looking at them.
    map.invalidate();
    EXPECT_DOUBLE_EQ(*map.floating("F8"), -0.25);
}

TEST(NodeMapRegisters, stringAndRawRegisters) {
    auto map = load(
        "<StringReg Name=\"S\"><Address>0x100</Address><Length>16</Length><AccessMode>RW</AccessMode>"
        "<pPort>Device</pPort></StringReg>"
        "<Register Name=\"R\"><Address>0x200</Address><Length>4</Length><AccessMode>RW</AccessMode>"
        "<pPort>Device</pPort></Register>");
    MemoryPort port;
    const char text[] = "Orvyn";
    // Only the five letters are copied, without the terminating zero. The text read back must end
    // at the first zero byte in the register, not fill all 16 characters.
    std::copy(text, text + 5, port.memory.begin() + 0x100);
    map.setPort(&port);
    EXPECT_EQ(*map.string("S"), "Orvyn");
    ASSERT_TRUE(map.setString("S", "camera-2"));
    // Reading memory as a C string works only because a zero follows the text. The eight
    // characters occupy 0x100 to 0x107, so that zero is at 0x108.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(&port.memory[0x100])), "camera-2");
    EXPECT_EQ(port.memory[0x108], 0);  // padded with zeros to the register's length
    // 17 characters do not fit in a register of 16 bytes. The write is refused as a whole and not
    // shortened.
    EXPECT_EQ(map.setString("S", std::string(17, 'x')).error().reason, Error::Reason::OutOfRange);
    const std::uint8_t raw[] = {1, 2, 3, 4};
    ASSERT_TRUE(map.setBytes("R", raw));
    // The text of a raw register is two hexadecimal digits per byte in address order, with no
    // prefix or separator.
    EXPECT_EQ(*map.valueText("R"), "01020304");
}

// ---- value nodes ----

TEST(NodeMapValues, integerLimitsAndIncrementAreEnforced) {
    // Min and Inc are literals while the maximum comes from a second register, so the limit is
    // known only by reading the port.
    auto map = load(intReg("WidthReg", "0x100", kBig) + intReg("WidthMaxReg", "0x104", kBig) +
                    "<Integer Name=\"Width\"><pValue>WidthReg</pValue><Min>16</Min><pMax>WidthMaxReg</pMax>"
                    "<Inc>8</Inc></Integer>");
    MemoryPort port;
    port.putBigEndian32(0x104, 640);
    map.setPort(&port);
    EXPECT_TRUE(map.setInteger("Width", 320));
    EXPECT_EQ(port.bigEndian32(0x100), 320u);
    // Each value breaks one rule. 8 is below the minimum 16. 648 lies on the step but above the
    // 640 held in WidthMaxReg. 321 is within the limits, but 321 - 16 = 305 is no multiple of 8.
    for (std::int64_t bad : {8, 648, 321}) {
        auto r = map.setInteger("Width", bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().reason, Error::Reason::OutOfRange) << r.error().message;
        EXPECT_NE(r.error().message.find("Width"), std::string::npos);
    }
    auto range = map.integerRange("Width");
    ASSERT_TRUE(range);
    EXPECT_EQ(range->min, 16);
    EXPECT_EQ(range->max, 640);
    EXPECT_EQ(range->inc, 8);
    // The register still holds 320, which shows that the three refused writes were stopped before
    // they reached the port.
    EXPECT_EQ(port.bigEndian32(0x100), 320u);
}

// No port is connected in this test. A node with a Value element keeps its number inside the map,
// so it can be read and written without a camera.
TEST(NodeMapValues, aValueLiteralHoldsWhatIsWrittenToIt) {
    auto map = load(
        "<Integer Name=\"Gain\"><Value>3</Value><Min>0</Min><Max>10</Max></Integer>"
        "<Integer Name=\"Fixed\"><ImposedAccessMode>RO</ImposedAccessMode><Value>0x20</Value></Integer>");
    EXPECT_EQ(*map.integer("Gain"), 3);
    ASSERT_TRUE(map.setInteger("Gain", 7));
    EXPECT_EQ(*map.integer("Gain"), 7);
    EXPECT_EQ(*map.integer("Fixed"), 32);
    // ImposedAccessMode makes even a literal read-only, and the write is refused for that reason
    // and not for its range.
    EXPECT_EQ(map.setInteger("Fixed", 1).error().reason, Error::Reason::Locked);
}

// Neither value is the usual 1 or 0, so a conversion that treated every nonzero number as true
// would read the off value 2 wrongly.
TEST(NodeMapValues, booleanWithItsOwnOnAndOffValues) {
    auto map =
        load(intReg("Reg", "0x100", kBig) +
             "<Boolean Name=\"B\"><pValue>Reg</pValue><OnValue>5</OnValue><OffValue>2</OffValue></Boolean>");
    MemoryPort port;
    port.putBigEndian32(0x100, 2);
    map.setPort(&port);
    EXPECT_FALSE(*map.boolean("B"));
    ASSERT_TRUE(map.setBoolean("B", true));
    EXPECT_EQ(port.bigEndian32(0x100), 5u);
    EXPECT_TRUE(*map.boolean("B"));
    // 9 is neither the on nor the off value. The read must fail instead of choosing one of the
    // two.
    port.putBigEndian32(0x100, 9);
    map.invalidate();
    EXPECT_EQ(map.boolean("B").error().reason, Error::Reason::OutOfRange);
}

// RGB8 depends on HasRGB, which starts at 0, so one map shows the entry first absent and then
// present.
TEST(NodeMapValues, enumerationByEntryNameHonoursImplementedEntries) {
    auto map = load(
        intReg("Reg", "0x100", kBig) +
        "<Integer Name=\"HasRGB\"><Value>0</Value></Integer>"
        "<Enumeration Name=\"PixelFormat\"><EnumEntry Name=\"Mono8\"><Value>0x01080001</Value></EnumEntry>"
        "<EnumEntry "
        "Name=\"RGB8\"><pIsImplemented>HasRGB</pIsImplemented><Value>0x02180014</Value></EnumEntry>"
        "<EnumEntry Name=\"Mono16\"><Value>0x01100007</Value></EnumEntry><pValue>Reg</pValue></Enumeration>");
    MemoryPort port;
    port.putBigEndian32(0x100, 0x01080001);
    map.setPort(&port);
    EXPECT_EQ(*map.enumeration("PixelFormat"), "Mono8");
    EXPECT_EQ(*map.integer("PixelFormat"), 0x01080001);
    // The list leaves out entries that are not implemented at the moment and keeps the order of
    // the document.
    EXPECT_EQ(*map.enumEntries("PixelFormat"), (std::vector<std::string>{"Mono8", "Mono16"}));
    ASSERT_TRUE(map.setEnumeration("PixelFormat", "Mono16"));
    EXPECT_EQ(port.bigEndian32(0x100), 0x01100007u);
    // The two refusals differ: RGB8 exists but is not implemented now, while Bayer is no entry at
    // all.
    EXPECT_EQ(map.setEnumeration("PixelFormat", "RGB8").error().reason, Error::Reason::NotAvailable);
    EXPECT_EQ(map.setEnumeration("PixelFormat", "Bayer").error().reason, Error::Reason::OutOfRange);
    // The condition must be evaluated again after this write. An answer remembered from the
    // earlier attempt would still refuse RGB8.
    ASSERT_TRUE(map.setInteger("HasRGB", 1));
    EXPECT_TRUE(map.setFromText("PixelFormat", "RGB8"));
    EXPECT_EQ(port.bigEndian32(0x100), 0x02180014u);
    // A register value that no entry has, such as 77, gives an error in place of a name.
    port.putBigEndian32(0x100, 77);
    map.invalidate();
    EXPECT_EQ(map.enumeration("PixelFormat").error().reason, Error::Reason::OutOfRange);
}

// StartReg can be read back, StopReg is write-only. This decides how the map can tell that a
// command has finished.
TEST(NodeMapValues, commandWritesItsValueAndTellsWhenDone) {
    auto map = load(
        intReg("StartReg", "0x100", kBig) +
        "<Command Name=\"AcquisitionStart\"><pValue>StartReg</pValue><CommandValue>1</CommandValue></Command>"
        "<IntReg Name=\"StopReg\"><Address>0x104</Address><Length>4</Length><AccessMode>WO</AccessMode>"
        "<pPort>Device</pPort><Endianess>BigEndian</Endianess></IntReg>"
        "<Command "
        "Name=\"AcquisitionStop\"><pValue>StopReg</pValue><CommandValue>0x10</CommandValue></Command>");
    MemoryPort port;
    map.setPort(&port);
    ASSERT_TRUE(map.execute("AcquisitionStart"));
    EXPECT_EQ(port.bigEndian32(0x100), 1u);
    // The register still holds the command value 1, which means that the command is running.
    EXPECT_FALSE(*map.commandDone("AcquisitionStart"));
    port.putBigEndian32(0x100, 0);  // the camera clears it when done
    // The write left 1 in the cache of StartReg. Without this call the map would not see that the
    // register has gone back to 0.
    map.invalidate();
    EXPECT_TRUE(*map.commandDone("AcquisitionStart"));
    ASSERT_TRUE(map.execute("AcquisitionStop"));
    EXPECT_EQ(port.bigEndian32(0x104), 0x10u);
    EXPECT_EQ(*map.access("AcquisitionStop"), Access::WriteOnly);
    // A write-only register cannot be polled, so its command counts as done as soon as it has been
    // written.
    EXPECT_TRUE(*map.commandDone("AcquisitionStop"));
}

// PIXELS is a named part of the formula that refers to variables, and Formula refers to PIXELS in
// turn: 640 * 480 = 307200, times the constant 3 is 921600.
TEST(NodeMapValues, swissKnivesWithVariablesConstantsAndExpressions) {
    auto map = load(
        intReg("W", "0x100", kBig) + intReg("H", "0x104", kBig) +
        "<IntSwissKnife Name=\"PayloadSize\"><pVariable Name=\"WIDTH\">W</pVariable>"
        "<pVariable Name=\"HEIGHT\">H</pVariable><Constant Name=\"BPP\">3</Constant>"
        "<Expression Name=\"PIXELS\">WIDTH*HEIGHT</Expression><Formula>PIXELS*BPP</Formula></IntSwissKnife>"
        "<SwissKnife Name=\"Aspect\"><pVariable Name=\"WIDTH\">W</pVariable><pVariable "
        "Name=\"HEIGHT\">H</pVariable>"
        "<Formula>WIDTH/HEIGHT</Formula></SwissKnife>");
    MemoryPort port;
    port.putBigEndian32(0x100, 640);
    port.putBigEndian32(0x104, 480);
    map.setPort(&port);
    EXPECT_EQ(*map.integer("PayloadSize"), 921600);
    // SwissKnife computes in floating point, so the ratio is 1.333 and so on. Integer division, as
    // in IntSwissKnife, would leave 1.
    EXPECT_DOUBLE_EQ(*map.floating("Aspect"), 640.0 / 480.0);
    EXPECT_EQ(*map.access("PayloadSize"), Access::ReadOnly);
    // A formula result can only be read, so a write is refused as Locked, the same reason as for a
    // read-only register.
    EXPECT_EQ(map.setInteger("PayloadSize", 1).error().reason, Error::Reason::Locked);
}

// FormulaFrom turns the register value, named TO, into the value the user sees, and FormulaTo
// turns the user's value, named FROM, into the register value. Scale stands after the converter
// that uses it, so references must not depend on the order of the nodes.
TEST(NodeMapValues, convertersInBothDirections) {
    auto map = load(
        intReg("RateReg", "0x100", kBig) + intReg("RawGain", "0x104", kBig) +
        "<Converter "
        "Name=\"RateConv\"><FormulaTo>1000000/FROM</FormulaTo><FormulaFrom>1000000/TO</FormulaFrom>"
        "<pValue>RateReg</pValue><Slope>Decreasing</Slope></Converter>"
        "<Float Name=\"AcquisitionFrameRate\"><pValue>RateConv</pValue><Min>1</Min><Max>100</Max>"
        "<Unit>Hz</Unit></Float>"
        "<IntConverter Name=\"GainConv\"><pVariable Name=\"K\">Scale</pVariable>"
        "<FormulaTo>FROM*K</FormulaTo><FormulaFrom>TO/K</FormulaFrom><pValue>RawGain</pValue></IntConverter>"
        "<Integer Name=\"Scale\"><Value>4</Value></Integer>"
        "<Integer Name=\"Gain\"><pValue>GainConv</pValue></Integer>");
    MemoryPort port;
    port.putBigEndian32(0x100, 40000);  // a period of 40 ms
    map.setPort(&port);
    // 1000000 / 40000 = 25 frames per second, read through the Float, the Converter and the
    // register.
    EXPECT_DOUBLE_EQ(*map.floating("AcquisitionFrameRate"), 25.0);
    // The way back uses FormulaTo: 1000000 / 50 = 20000. The limits 1 to 100 apply to the rate and
    // not to the register value, so 200 is refused below.
    ASSERT_TRUE(map.setFloat("AcquisitionFrameRate", 50));
    EXPECT_EQ(port.bigEndian32(0x100), 20000u);
    EXPECT_EQ(map.setFloat("AcquisitionFrameRate", 200).error().reason, Error::Reason::OutOfRange);
    EXPECT_EQ((*map.info("AcquisitionFrameRate")).unit, "Hz");
    // K comes from the node Scale, so 5 is written as 5 * 4 = 20 and read back as 20 / 4 = 5.
    ASSERT_TRUE(map.setInteger("Gain", 5));
    EXPECT_EQ(port.bigEndian32(0x104), 20u);
    EXPECT_EQ(*map.integer("Gain"), 5);
}

TEST(NodeMapValues, textOfIpAddressesAndCategories) {
    auto map =
        load(intReg("IpReg", "0x100", kBig) +
             "<Integer Name=\"GevCurrentIPAddress\"><pValue>IpReg</pValue><Representation>IPV4Address"
             "</Representation></Integer>"
             "<Category Name=\"Root\"><pFeature>TransportLayerControl</pFeature></Category>"
             "<Category Name=\"TransportLayerControl\"><pFeature>GevCurrentIPAddress</pFeature></Category>");
    MemoryPort port;
    map.setPort(&port);
    // The IPV4Address representation makes text conversion use dotted notation. The first number
    // takes the highest byte: 10, 77, 1, 2 are 0x0A, 0x4D, 0x01, 0x02.
    ASSERT_TRUE(map.setFromText("GevCurrentIPAddress", "10.77.1.2"));
    EXPECT_EQ(port.bigEndian32(0x100), 0x0A4D0102u);
    EXPECT_EQ(*map.valueText("GevCurrentIPAddress"), "10.77.1.2");
    // features() gives only the direct members of a category. Root therefore lists the category
    // below it and not the feature inside that one.
    EXPECT_EQ(*map.features("Root"), (std::vector<std::string>{"TransportLayerControl"}));
    EXPECT_EQ(*map.features("TransportLayerControl"), (std::vector<std::string>{"GevCurrentIPAddress"}));
}

// ---- access ----

TEST(NodeMapAccess, implementedAvailableAndLockedDecideAccess) {
    // Three literal nodes act as switches for Width, so each condition can be changed alone
    // without a port access.
    auto map = load(
        intReg("Reg", "0x100", kBig) +
        "<Integer Name=\"Impl\"><Value>1</Value></Integer><Integer Name=\"Avail\"><Value>1</Value></Integer>"
        "<Integer Name=\"TLParamsLocked\"><Value>0</Value><Min>0</Min><Max>1</Max></Integer>"
        "<Integer Name=\"Width\"><pIsImplemented>Impl</pIsImplemented><pIsAvailable>Avail</pIsAvailable>"
        "<pIsLocked>TLParamsLocked</pIsLocked><pValue>Reg</pValue></Integer>"
        "<IntReg Name=\"WoReg\"><Address>0x104</Address><Length>4</Length><AccessMode>WO</AccessMode>"
        "<pPort>Device</pPort></IntReg>"
        "<IntReg "
        "Name=\"DefaultReg\"><Address>0x108</Address><Length>4</Length><pPort>Device</pPort></IntReg>");
    MemoryPort port;
    map.setPort(&port);
    EXPECT_EQ(*map.access("Width"), Access::ReadWrite);
    // A lock takes away only writing: Width goes from ReadWrite to ReadOnly and can still be read
    // below.
    ASSERT_TRUE(map.setInteger("TLParamsLocked", 1));
    EXPECT_EQ(*map.access("Width"), Access::ReadOnly);
    auto locked = map.setInteger("Width", 5);
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().reason, Error::Reason::Locked);
    EXPECT_NE(locked.error().message.find("locked"), std::string::npos);
    EXPECT_TRUE(map.integer("Width"));
    // The lock is lifted first, so the change of access that follows comes from Avail alone.
    ASSERT_TRUE(map.setInteger("TLParamsLocked", 0));
    ASSERT_TRUE(map.setInteger("Avail", 0));
    EXPECT_EQ(*map.access("Width"), Access::NotAvailable);
    EXPECT_EQ(map.integer("Width").error().reason, Error::Reason::NotAvailable);
    // Avail is still 0 here, so both conditions fail and the test fixes their order:
    // NotImplemented wins over NotAvailable.
    ASSERT_TRUE(map.setInteger("Impl", 0));
    EXPECT_EQ(*map.access("Width"), Access::NotImplemented);
    EXPECT_EQ(map.integer("Width").error().reason, Error::Reason::NotImplemented);
    // A write-only register is implemented and available, so reading it has a reason of its own,
    // NotReadable.
    EXPECT_EQ(map.integer("WoReg").error().reason, Error::Reason::NotReadable);
    EXPECT_EQ(*map.access("DefaultReg"), Access::ReadOnly);  // a register's AccessMode defaults to RO
}

// ---- selectors and indexed registers ----

TEST(NodeMapSelectors, pIndexMovesTheRegisterWithTheSelector) {
    // The selector value times the offset is added to the address. The offset is either the
    // literal 4 or the value of the node Stride, here 8.
    auto map = load(
        "<Integer Name=\"GainSelector\"><Value>0</Value><Min>0</Min><Max>3</Max>"
        "<pSelected>Gain</pSelected></Integer>" +
        std::string("<Integer Name=\"Stride\"><Value>8</Value></Integer>") +
        "<IntReg Name=\"GainReg\"><Address>0x100</Address><pIndex Offset=\"4\">GainSelector</pIndex>"
        "<Length>4</Length><AccessMode>RW</AccessMode><pPort>Device</pPort><Endianess>BigEndian</Endianess></"
        "IntReg>"
        "<IntReg Name=\"StridedReg\"><Address>0x200</Address><pIndex pOffset=\"Stride\">GainSelector</pIndex>"
        "<Length>4</Length><AccessMode>RW</AccessMode><pPort>Device</pPort><Endianess>BigEndian</Endianess></"
        "IntReg>"
        "<Integer Name=\"Gain\"><pValue>GainReg</pValue></Integer>");
    MemoryPort port;
    // For selector 2 the registers lie at 0x100 + 2 * 4 = 0x108 and at 0x200 + 2 * 8 = 0x210. The
    // distinct numbers show which address was read.
    port.putBigEndian32(0x100, 10);
    port.putBigEndian32(0x108, 12);
    port.putBigEndian32(0x210, 99);
    map.setPort(&port);
    EXPECT_EQ(*map.integer("Gain"), 10);
    // Gain has just been read at 0x100. After the selector moves, the remembered 10 must not be
    // given for the new address.
    ASSERT_TRUE(map.setInteger("GainSelector", 2));
    EXPECT_EQ(*map.integer("Gain"), 12);
    EXPECT_EQ(*map.integer("StridedReg"), 99);
    // Writes follow the selector as well: the value lands at 0x108 and the register of selector 0
    // keeps its 10.
    ASSERT_TRUE(map.setInteger("Gain", 15));
    EXPECT_EQ(port.bigEndian32(0x108), 15u);
    EXPECT_EQ(port.bigEndian32(0x100), 10u);
}

// ---- the cache ----

TEST(NodeMapCache, writeThroughReadsOnceNoCacheEveryTime) {
    // Three registers differ only in their caching mode. The first names none and so shows the
    // default, which is to write through.
    auto map = load(intReg("Cached", "0x100", kBig) +
                    intReg("Volatile", "0x104", std::string(kBig) + "<Cachable>NoCache</Cachable>") +
                    intReg("Around", "0x108", std::string(kBig) + "<Cachable>WriteAround</Cachable>"));
    MemoryPort port;
    map.setPort(&port);
    (void)map.integer("Cached");
    (void)map.integer("Cached");
    // The port counts its reads, so one read for two calls shows that the second was answered from
    // the cache.
    EXPECT_EQ(port.reads, 1);
    ASSERT_TRUE(map.setInteger("Cached", 4));
    EXPECT_EQ(*map.integer("Cached"), 4);
    EXPECT_EQ(port.reads, 1);  // written through: the cache holds what was written
    // The counter starts again for each mode, so the expected numbers stand for that register
    // alone.
    port.reads = 0;
    (void)map.integer("Volatile");
    (void)map.integer("Volatile");
    // NoCache must ask the port both times, as a status register that changes on its own would
    // need.
    EXPECT_EQ(port.reads, 2);
    port.reads = 0;
    (void)map.integer("Around");
    ASSERT_TRUE(map.setInteger("Around", 6));
    EXPECT_EQ(*map.integer("Around"), 6);
    EXPECT_EQ(port.reads, 2);  // written around: read again after the write
}

TEST(NodeMapCache, aWriteInvalidatesTheRegistersThatNameItAndItsSelectedFeatures) {
    // PayloadReg names Width as its invalidator, and Selector names Selected as a selected
    // feature. These are the two links that must drop cached values, while Unrelated is linked to
    // neither.
    auto map = load(intReg("WidthReg", "0x100", kBig) +
                    "<Integer Name=\"Width\"><pValue>WidthReg</pValue></Integer>" +
                    intReg("PayloadReg", "0x104", std::string(kBig) + "<pInvalidator>Width</pInvalidator>") +
                    intReg("Unrelated", "0x108", kBig) +
                    "<Integer Name=\"Selector\"><Value>0</Value><pSelected>Selected</pSelected></Integer>" +
                    intReg("SelectedReg", "0x10C", kBig) +
                    "<Integer Name=\"Selected\"><pValue>SelectedReg</pValue></Integer>");
    MemoryPort port;
    port.putBigEndian32(0x104, 100);
    port.putBigEndian32(0x10C, 1);
    map.setPort(&port);
    // These first reads fill the cache. Without them the later reads would fetch the new values
    // anyway and the test would show nothing.
    EXPECT_EQ(*map.integer("PayloadReg"), 100);
    EXPECT_EQ(*map.integer("Selected"), 1);
    port.putBigEndian32(0x104, 200);  // the camera changes both behind the map's back
    port.putBigEndian32(0x10C, 2);
    ASSERT_TRUE(map.setInteger("Unrelated", 1));
    EXPECT_EQ(*map.integer("PayloadReg"), 100);  // still cached: nothing it depends on was written
    // The invalidator names the feature Width and not its register WidthReg, so a write through
    // the feature has to drop the cached PayloadReg.
    ASSERT_TRUE(map.setInteger("Width", 64));
    EXPECT_EQ(*map.integer("PayloadReg"), 200);
    // Selected has no link to Width and must still give the old 1. A map that emptied its whole
    // cache on each write would fail here.
    EXPECT_EQ(*map.integer("Selected"), 1);
    // SelectedReg has no pIndex and keeps its address. Naming the feature in pSelected is enough
    // to have it read again.
    ASSERT_TRUE(map.setInteger("Selector", 1));
    EXPECT_EQ(*map.integer("Selected"), 2);
}

// ---- errors instead of crashes ----

struct FaultCase {
    const char *what;
    std::string nodes;
    const char *feature;
    Error::Reason reason;
};

class NodeMapFault : public ::testing::TestWithParam<FaultCase> {};

// The descriptions in this table must load. Their faults appear only when the feature is read, so
// one bad node does not make the rest of a camera's description unusable.
TEST_P(NodeMapFault, isAnErrorWithItsReason) {
    const auto &c = GetParam();
    auto map = load(c.nodes);
    MemoryPort port;
    map.setPort(&port);
    // valueText works for integer, float and other nodes alike, so one call serves all rows.
    auto v = map.valueText(c.feature);
    ASSERT_FALSE(v) << c.what;
    EXPECT_EQ(v.error().reason, c.reason) << c.what << ": " << v.error().message;
    EXPECT_FALSE(v.error().message.empty());
}

// Each node uses the one below it four times. If every use is evaluated, level 1 costs 4 reads,
// level 2 costs 16, and level 40 costs 4 to the power of 40, which would not finish. There is no
// loop in it, so a loop check alone cannot stop it.
std::string exponentialKnives(int levels) {
    std::string s = "<Integer Name=\"K0\"><Value>1</Value></Integer>";
    for (int i = 1; i <= levels; ++i)
        s += "<IntSwissKnife Name=\"K" + std::to_string(i) + "\"><pVariable Name=\"A\">K" +
             std::to_string(i - 1) + "</pVariable><Formula>A+A+A+A</Formula></IntSwissKnife>";
    return s;
}

// C0 is a literal and each further node points to the one before, so reading the last node follows
// length references. The chain does end, unlike a loop.
std::string chain(int length) {
    std::string s = "<Integer Name=\"C0\"><Value>1</Value></Integer>";
    for (int i = 1; i <= length; ++i)
        s += "<Integer Name=\"C" + std::to_string(i) + "\"><pValue>C" + std::to_string(i - 1) +
             "</pValue></Integer>";
    return s;
}

// ReferenceLoop covers real loops, including one through pIsAvailable, and also a chain of 100
// references that is merely too deep. The knives nest only 40 levels and must fail with TooComplex
// instead. An integer register of 16 bytes is WrongType since the value has 64 bits. Parse also
// appears for faults found late, such as a formula with 1+*2 or a mask bit 40 in a register of 16
// bits.
INSTANTIATE_TEST_SUITE_P(
    Table, NodeMapFault,
    ::testing::Values(
        FaultCase{"unknown feature", "<Integer Name=\"A\"><Value>1</Value></Integer>", "Nope",
                  Error::Reason::UnknownNode},
        FaultCase{
            "a reference to a kind of node the map does not read",
            "<String Name=\"S\"><Value>x</Value></String><Integer Name=\"A\"><pValue>S</pValue></Integer>",
            "A", Error::Reason::WrongType},
        FaultCase{"dangling pValue", "<Integer Name=\"A\"><pValue>Missing</pValue></Integer>", "A",
                  Error::Reason::UnknownNode},
        FaultCase{"pValue loop",
                  "<Integer Name=\"A\"><pValue>B</pValue></Integer><Integer "
                  "Name=\"B\"><pValue>A</pValue></Integer>",
                  "A", Error::Reason::ReferenceLoop},
        FaultCase{"self loop through a formula",
                  "<IntSwissKnife Name=\"S\"><pVariable "
                  "Name=\"X\">S</pVariable><Formula>X+1</Formula></IntSwissKnife>",
                  "S", Error::Reason::ReferenceLoop},
        FaultCase{"loop through pIsAvailable",
                  "<Integer Name=\"A\"><pIsAvailable>A</pIsAvailable><Value>1</Value></Integer>", "A",
                  Error::Reason::ReferenceLoop},
        FaultCase{"chain deeper than the limit", chain(100), "C100", Error::Reason::ReferenceLoop},
        FaultCase{"exponential fan-out of formulas", exponentialKnives(40), "K40", Error::Reason::TooComplex},
        FaultCase{"division by zero",
                  "<Integer Name=\"Z\"><Value>0</Value></Integer><IntSwissKnife Name=\"S\">"
                  "<pVariable Name=\"Z\">Z</pVariable><Formula>10/Z</Formula></IntSwissKnife>",
                  "S", Error::Reason::Arithmetic},
        FaultCase{"a formula that cannot be parsed",
                  "<SwissKnife Name=\"S\"><Formula>1+*2</Formula></SwissKnife>", "S", Error::Reason::Parse},
        FaultCase{"a register without a port",
                  "<IntReg Name=\"R\"><Address>0</Address><Length>4</Length></IntReg>", "R",
                  Error::Reason::Parse},
        FaultCase{"a register past the port's memory", intReg("R", "0xFFFFFF00", kBig), "R",
                  Error::Reason::Port},
        FaultCase{"a huge register length", intReg("R", "0", kBig, "0x7FFFFFFF"), "R",
                  Error::Reason::OutOfRange},
        FaultCase{"an integer register of 16 bytes", intReg("R", "0", kBig, "16"), "R",
                  Error::Reason::WrongType},
        FaultCase{"bits outside the register",
                  "<MaskedIntReg "
                  "Name=\"M\"><Address>0</Address><Length>2</Length><pPort>Device</pPort><LSB>40</LSB>"
                  "<MSB>20</MSB></MaskedIntReg>",
                  "M", Error::Reason::Parse}));

TEST(NodeMapFaults, aFailingPortIsReportedWithTheAddress) {
    auto map = load(intReg("R", "0x1234", kBig));
    MemoryPort port;
    port.failing = true;
    map.setPort(&port);
    auto v = map.integer("R");
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().reason, Error::Reason::Port);
    // The message must carry both the register's address, which tells a user what was being read,
    // and the port's own text about the cause.
    EXPECT_NE(v.error().message.find("0x1234"), std::string::npos) << v.error().message;
    EXPECT_NE(v.error().message.find("the port is failing"), std::string::npos);
    // This map has no port at all. Reading gives the same reason as a failing port and must not
    // follow a null pointer.
    NodeMap unconnected = load(intReg("R", "0x1234", kBig));
    EXPECT_EQ(unconnected.integer("R").error().reason, Error::Reason::Port);
}

// ---- documents that are refused ----

struct DocumentCase {
    const char *what;
    std::string xml;
    const char *messagePart;
};

class RefusedDocument : public ::testing::TestWithParam<DocumentCase> {};

TEST_P(RefusedDocument, isRefusedWithAClearMessage) {
    const auto &c = GetParam();
    // Small limits keep the oversized documents of the table cheap to build: 1 << 20 is 1048576
    // bytes.
    orvyn::genicam::NodeMapLimits limits;
    limits.maxXmlBytes = 1 << 20;
    limits.maxNodes = 1000;
    auto map = NodeMap::load(c.xml, limits);
    ASSERT_FALSE(map) << c.what;
    // Documents are refused with the one reason Parse, so the message fragment is what tells the
    // rows apart.
    EXPECT_EQ(map.error().reason, Error::Reason::Parse);
    EXPECT_NE(map.error().message.find(c.messagePart), std::string::npos)
        << c.what << ": " << map.error().message;
}

// At 10000 levels the tags take 27 characters each pair, about 270000 in all. That is below the
// size limit of the test, so the refusal must come from the depth.
std::string nested(int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += "<Group Comment=\"g\">";
    for (int i = 0; i < depth; ++i) s += "</Group>";
    return description(s);
}

// Each node gets its own number in its name, because equal names would be refused as duplicates
// before the count mattered.
std::string manyNodes(int count) {
    std::string s;
    for (int i = 0; i < count; ++i)
        s += "<Integer Name=\"N" + std::to_string(i) + "\"><Value>1</Value></Integer>";
    return description(s);
}

// The truncated row needs description() to give more than 400 characters, otherwise substr would
// return a whole document. 2 << 20 blanks are twice the byte limit, and 1001 nodes exceed the node
// limit whatever description() adds around them. A literal such as twelve is refused at load,
// whereas a formula that cannot be parsed is reported only when its node is read.
INSTANTIATE_TEST_SUITE_P(
    Table, RefusedDocument,
    ::testing::Values(
        DocumentCase{"not XML", "this is no description", "no well-formed XML"},
        DocumentCase{"empty", "", "no well-formed XML"},
        DocumentCase{"truncated",
                     description("<Integer Name=\"A\"><Value>1</Value></Integer>").substr(0, 400),
                     "no well-formed XML"},
        DocumentCase{"another root", "<html><body/></html>", "not <RegisterDescription>"},
        DocumentCase{"deeply nested", nested(10000), "deeper than"},
        DocumentCase{"too large", description(std::string(2 << 20, ' ')), "more than the limit"},
        DocumentCase{"too many nodes", manyNodes(1001), "more than 1000 nodes"},
        DocumentCase{"two nodes of one name",
                     description("<Integer Name=\"A\"><Value>1</Value></Integer><Integer "
                                 "Name=\"A\"><Value>2</Value></Integer>"),
                     "two nodes are named \"A\""},
        DocumentCase{"a node without a name", description("<Integer><Value>1</Value></Integer>"),
                     "has no Name"},
        DocumentCase{"a literal that is no number",
                     description("<Integer Name=\"A\"><Value>twelve</Value></Integer>"),
                     "\"twelve\" is no number"},
        DocumentCase{
            "a bad access mode",
            description("<IntReg Name=\"R\"><Address>0</Address><Length>4</Length><AccessMode>XX</AccessMode>"
                        "<pPort>Device</pPort></IntReg>"),
            "no access mode"}));

// Groups only structure the document: Deep lies two groups down and is still found by its plain
// name.
TEST(NodeMapDocument, groupsAreReadAndTheDocumentDescribesItself) {
    auto map =
        NodeMap::load(description("<Group Comment=\"outer\"><Group Comment=\"inner\">"
                                  "<Integer Name=\"Deep\"><Value>42</Value></Integer></Group></Group>"));
    ASSERT_TRUE(map) << map.error().message;
    EXPECT_EQ(*map->integer("Deep"), 42);
    // Vendor name and schema version come from the frame that description() puts around the nodes,
    // so a change there has to be followed here.
    EXPECT_EQ(map->document().vendorName, "Test");
    EXPECT_EQ(map->document().schemaMinor, 1);
    // The nodes passed in declare no Device, yet the registers in the other tests name it as their
    // pPort and depend on its being there.
    EXPECT_TRUE(map->has("Device"));
}

}  // namespace
