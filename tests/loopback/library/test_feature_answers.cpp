// The answers of the feature queries on a small description over a memory port: what the tree shows
// and leaves out, and assignments checked before anything is written, then written in order.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lib/feature_answers.h"
#include "memory_port.h"

using namespace orvyn::camera;
using nlohmann::json;
using orvyn::genicam::NodeMap;
using orvyn::testing::MemoryPort;

namespace {

// Root lists Image and Loop; Loop lists Root again. W is locked while L is 1; Gone is not implemented,
// Later not available; R is read-only.
const std::string kNodes = R"(
<Category Name="Root"><pFeature>Image</pFeature><pFeature>Loop</pFeature></Category>
<Category Name="Image"><pFeature>W</pFeature><pFeature>Fmt</pFeature><pFeature>Gone</pFeature>
  <pFeature>Later</pFeature><pFeature>R</pFeature><pFeature>L</pFeature><pFeature>Go</pFeature></Category>
<Category Name="Loop"><pFeature>Root</pFeature><pFeature>R</pFeature></Category>
<Integer Name="W"><pIsLocked>L</pIsLocked><pValue>WReg</pValue><Min>16</Min><Max>640</Max><Inc>16</Inc></Integer>
<IntReg Name="WReg"><Address>0x100</Address><Length>4</Length><AccessMode>RW</AccessMode><pPort>Device</pPort><Endianess>BigEndian</Endianess></IntReg>
<Enumeration Name="Fmt"><EnumEntry Name="Mono8"><Value>1</Value></EnumEntry><EnumEntry Name="RGB8"><Value>2</Value></EnumEntry><pValue>FmtReg</pValue></Enumeration>
<IntReg Name="FmtReg"><Address>0x104</Address><Length>4</Length><AccessMode>RW</AccessMode><pPort>Device</pPort><Endianess>BigEndian</Endianess></IntReg>
<Integer Name="Gone"><pIsImplemented>Zero</pIsImplemented><Value>1</Value></Integer>
<Integer Name="Later"><pIsAvailable>Zero</pIsAvailable><Value>2</Value></Integer>
<Integer Name="Zero"><Value>0</Value></Integer>
<IntReg Name="R"><Address>0x108</Address><Length>4</Length><AccessMode>RO</AccessMode><pPort>Device</pPort><Endianess>BigEndian</Endianess></IntReg>
<IntReg Name="L"><Address>0x10C</Address><Length>4</Length><AccessMode>RW</AccessMode><pPort>Device</pPort><Endianess>BigEndian</Endianess></IntReg>
<Command Name="Go"><pValue>GoReg</pValue><CommandValue>1</CommandValue></Command>
<IntReg Name="GoReg"><Address>0x110</Address><Length>4</Length><AccessMode>WO</AccessMode><pPort>Device</pPort><Endianess>BigEndian</Endianess></IntReg>
)";

// The map keeps a pointer to the port, so the port is declared first and destroyed last. A copied
// or moved fixture would leave its map pointing at the other one's port.
struct Fixture {
    MemoryPort port;
    NodeMap map;
    Fixture() : map(load()) {
        // The starting state the tests count on: W is 320, Fmt is 2 and so RGB8, R is 7. L is not
        // set here, and W starts out unlocked.
        port.putBigEndian32(0x100, 320);
        port.putBigEndian32(0x104, 2);
        port.putBigEndian32(0x108, 7);
        map.setPort(&port);
    }
    // Static because it runs while the map member is being initialised. It throws because ASSERT
    // cannot be used where a value is returned; googletest reports the exception as a failure of
    // the test.
    static NodeMap load() {
        auto m = NodeMap::load(orvyn::testing::description(kNodes));
        if (!m) throw std::runtime_error(m.error().message);
        return std::move(*m);
    }
};

// Returns a pointer into the given tree, which must outlive it, or null when no feature has the
// name. Call it on categories only: on a const json, operator[] requires that the key exists.
const json *child(const json &category, const std::string &name) {
    for (const auto &f : category["features"])
        if (f["name"] == name) return &f;
    return nullptr;
}

}  // namespace

TEST(FeatureTree, showsValuesRangesAndEntriesLeavesOutTheNotImplementedAndCutsALoop) {
    Fixture f;
    const json tree = json::parse(featureTreeAnswer(f.map));
    ASSERT_EQ(tree["categories"].size(), 1u);
    const json &root = tree["categories"][0];
    EXPECT_EQ(root["name"], "Root");
    const json *image = child(root, "Image");
    ASSERT_TRUE(image) << tree.dump();
    const json *w = child(*image, "W");
    ASSERT_TRUE(w);
    // Values are text whatever the type of the feature, while the limits below are JSON numbers.
    EXPECT_EQ((*w)["value"], "320");
    EXPECT_EQ((*w)["access"], "RW");
    EXPECT_EQ((*w)["min"], 16);
    EXPECT_EQ((*w)["max"], 640);
    EXPECT_EQ((*w)["inc"], 16);
    // Entries come in the order of the description, and the value is the entry's name, found from
    // the 2 in the register.
    EXPECT_EQ((*child(*image, "Fmt"))["entries"], json({"Mono8", "RGB8"}));
    EXPECT_EQ((*child(*image, "Fmt"))["value"], "RGB8");
    EXPECT_FALSE(child(*image, "Gone")) << "a feature the camera does not implement is left out";
    // Not available differs from not implemented: Later keeps its place with access NA but without
    // a value, while Gone is missing altogether.
    const json *later = child(*image, "Later");
    ASSERT_TRUE(later);
    EXPECT_EQ((*later)["access"], "NA");
    EXPECT_FALSE(later->contains("value"));
    EXPECT_EQ((*child(*image, "Go"))["type"], "Command");
    // A command has nothing to show as a value, and the register behind Go can only be written.
    EXPECT_FALSE(child(*image, "Go")->contains("value"));
    const json *loop = child(root, "Loop");
    ASSERT_TRUE(loop);
    EXPECT_FALSE(child(*loop, "Root")) << "a category listing one above it is not followed again";
    // Only the category is cut: R already appeared under Image and is still listed here.
    EXPECT_TRUE(child(*loop, "R"));
}

// Thirty categories each listing the next twice would unfold into 2^30 copies: each is shown once.
TEST(FeatureTree, showsACategoryListedManyTimesOnlyOnce) {
    std::string nodes = "<Category Name=\"Root\"><pFeature>C0</pFeature><pFeature>C0</pFeature></Category>";
    for (int i = 0; i < 30; ++i) {
        // The chain runs from C0 to C29, and the last one lists the integer R twice instead of a
        // further category.
        const std::string next = i < 29 ? "C" + std::to_string(i + 1) : "R";
        nodes += "<Category Name=\"C" + std::to_string(i) + "\"><pFeature>" + next + "</pFeature><pFeature>" +
                 next + "</pFeature></Category>";
    }
    nodes += "<Integer Name=\"R\"><Value>3</Value></Integer>";
    auto map = NodeMap::load(orvyn::testing::description(nodes));
    ASSERT_TRUE(map) << map.error().message;
    const std::string answer = featureTreeAnswer(*map);
    // A generous limit for thirty-one categories shown once each; an answer that doubled at each
    // level would pass it within a few levels.
    EXPECT_LT(answer.size(), 8000u);
    const json root = json::parse(answer)["categories"][0];
    EXPECT_EQ(root["features"][0]["name"], "C0");
    EXPECT_FALSE(root["features"][0].contains("shownAbove"));
    EXPECT_TRUE(root["features"][1]["shownAbove"]);
    // Finding R in full shows that the chain was followed to its end and not cut off early. The
    // search is on the text, so it also depends on the order of the keys.
    EXPECT_NE(answer.find(R"("name":"R","type":"Integer","access":"RW","value":"3")"), std::string::npos)
        << answer;
}

// A camera's string that is not UTF-8 still makes a JSON answer: the stray byte reads as U+FFFD.
TEST(FeatureGet, answersAStringThatIsNoUtf8) {
    auto map = NodeMap::load(orvyn::testing::description(
        "<Category Name=\"Root\"><pFeature>S</pFeature></Category>"
        "<StringReg Name=\"S\"><Address>0x100</Address><Length>8</Length><AccessMode>RO</AccessMode>"
        "<pPort>Device</pPort></StringReg>"));
    ASSERT_TRUE(map) << map.error().message;
    MemoryPort port;
    // The literal is in two pieces because b is a hex digit: written together, \xF8b would be read
    // as a single escape.
    const std::string bytes =
        "a\xF8"
        "b";
    std::copy(bytes.begin(), bytes.end(), port.memory.begin() + 0x100);
    map->setPort(&port);
    const json answer = json::parse(getFeaturesAnswer(*map, {"S"}));
    EXPECT_EQ(answer[0]["value"],
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_NE(featureTreeAnswer(*map).find("a\xEF\xBF\xBD"
                                           "b"),
              std::string::npos);
}

// Fmt=Mono8 is acceptable and comes first, so checking and writing one assignment at a time would
// already have written it before W was found locked.
TEST(FeatureSet, checksEveryAssignmentBeforeWritingAny) {
    Fixture f;
    f.port.putBigEndian32(0x10C, 1);  // W locked
    const auto assignments = parseAssignments({"Fmt=Mono8", "W=160"});
    ASSERT_TRUE(assignments);
    const auto refused = refusedAssignment(f.map, *assignments);
    ASSERT_TRUE(refused);
    const json entry = json::parse(*refused)[0];
    EXPECT_EQ(entry["name"], "W");
    EXPECT_EQ(entry["reason"], "locked");
    EXPECT_NE(entry["error"].get<std::string>().find("by L"), std::string::npos) << entry.dump();
    // The port counts the writes made through the map; the values the test itself puts into memory
    // are not among them.
    EXPECT_EQ(f.port.writes, 0);
}

// widthAfter is the register behind W after the request: 320 when it was never written.
struct SetCase {
    const char *name;
    std::vector<std::string> lines;
    json values;            // of the entries written, in order
    std::string refusedAt;  // the name refused, if any
    std::string reason;
    std::uint32_t widthAfter;
};

class FeatureSetCases : public ::testing::TestWithParam<SetCase> {};

TEST_P(FeatureSetCases, writesInOrderReadsBackAndStopsAtTheFirstRefused) {
    const auto &c = GetParam();
    Fixture f;
    const auto assignments = parseAssignments(c.lines);
    ASSERT_TRUE(assignments);
    bool ok = false;
    const json answer = json::parse(setFeaturesAnswer(f.map, *assignments, ok));
    EXPECT_EQ(ok, c.refusedAt.empty());
    // A refused entry has no value, so this gathers just the assignments that went through, as
    // they were read back.
    json values = json::array();
    for (const auto &e : answer)
        if (e.contains("value")) values.push_back(e["value"]);
    EXPECT_EQ(values, c.values) << answer.dump();
    if (!c.refusedAt.empty()) {
        // The refused entry has to be the last one, which shows that nothing after it was
        // attempted.
        EXPECT_EQ(answer.back()["name"], c.refusedAt);
        EXPECT_EQ(answer.back()["reason"], c.reason);
    }
    // Read from the port's memory and not through the map, so a value that was only cached would
    // not pass.
    EXPECT_EQ(f.port.bigEndian32(0x100), c.widthAfter);
}

// W accepts 16 plus multiples of 16: 160 is 16 + 9 * 16, while 100 leaves a remainder of 4. In
// aboveMax the 160 stays written although 1000 is then refused: nothing is rolled back. In
// lockedOnTheWay the first assignment itself locks W, so access must be judged at each write and
// not just once at the start.
INSTANTIATE_TEST_SUITE_P(
    Cases, FeatureSetCases,
    ::testing::Values(SetCase{"written", {"W=160", "Fmt=Mono8"}, {"160", "Mono8"}, "", "", 160},
                      SetCase{"command", {"Go="}, {"executed"}, "", "", 320},
                      SetCase{"offTheGrid", {"W=100"}, json::array(), "W", "out of range", 320},
                      SetCase{"aboveMax", {"W=160", "W=1000"}, {"160"}, "W", "out of range", 160},
                      SetCase{"notANumber", {"W=abc"}, json::array(), "W", "out of range", 320},
                      SetCase{"noSuchEntry", {"Fmt=Bayer"}, json::array(), "Fmt", "out of range", 320},
                      SetCase{"unknown", {"Nope=1"}, json::array(), "Nope", "unknown node", 320},
                      SetCase{"readOnly", {"R=1"}, json::array(), "R", "locked", 320},
                      SetCase{"lockedOnTheWay", {"L=1", "W=160"}, {"1"}, "W", "locked", 320}),
    [](const auto &info) { return std::string(info.param.name); });

// Lines may end in a line feed with or without a carriage return, and empty ones are dropped. An
// assignment needs a name and an equals sign and is split at the first one, so S=a=b gives the
// value a=b. An empty value is allowed, as the command case Go= above relies on.
TEST(FeatureRequest, takesNameValueLinesOnly) {
    EXPECT_EQ(requestLines("A\nB\r\n\nC"), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_FALSE(parseAssignments({"W"}));
    EXPECT_FALSE(parseAssignments({"=1"}));
    const auto a = parseAssignments({"S=a=b"});
    ASSERT_TRUE(a);
    EXPECT_EQ((*a)[0].name, "S");
    EXPECT_EQ((*a)[0].value, "a=b");
}
