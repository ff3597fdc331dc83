// The camera's GenICam XML as standard consumers read it: every node's children in the order the GenApi
// schema gives them (checked here on every machine), the GenICam reference parser and the schema
// itself (../shared/genicam/check-xml, where that kit lies beside the project), and the SFNC's names,
// types and categories.
#include <gtest/gtest.h>
#include <QXmlStreamReader>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "emulator/camera_options.h"
#include "emulator/genicam_xml.h"

namespace {

using orvyn::emulator::CameraOptions;
using orvyn::emulator::genicamXml;

// ---- the schema's element order, for the node kinds the camera uses ----

// One place in a node's sequence of children: the element names that may stand there.
struct Slot {
    // Alternatives share one place: any single name fills it, so Min followed by pMin counts as
    // the same element twice.
    std::set<std::string> names;
    // Leaving this place unfilled is an error; without the flag the check may step over it.
    bool required = false;
    // Lets further children land on this place after the first one, again with any of its names.
    bool repeats = false;
};

// Builds the full sequence for a kind by putting sixteen shared places before the kind's own tail.
// Positions in the result therefore start at 16 for the tail: for Integer, pInvalidator is 16,
// Streamable 17 and the value place 18.
std::vector<Slot> withCommonHead(std::vector<Slot> tail) {
    // What every node may start with, in this order (the schema's NodeElementTemplate).
    std::vector<Slot> places;
    // Each name gets a place of its own, which fixes the order among the thirteen and lets each
    // stand at most once. One place holding all the names would accept just one of them.
    for (const char *name :
         {"Extension", "ToolTip", "Description", "DisplayName", "Visibility", "DocuURL", "IsDeprecated",
          "EventID", "pIsImplemented", "pIsAvailable", "pIsLocked", "pBlockPolling", "ImposedAccessMode"})
        places.push_back({{name}});
    places.push_back({{"pError"}, false, true});
    places.push_back({{"pAlias"}});
    places.push_back({{"pCastAlias"}});
    places.insert(places.end(), tail.begin(), tail.end());
    return places;
}

// Address to pInvalidator: how every register node goes on after the head.
std::vector<Slot> registerBody(std::vector<Slot> tail) {
    // The address place is required and repeats over four names, so an Address followed by a
    // pIndex passes, but at least one of them must be there. Unlike the other kinds, registers
    // take pInvalidator after PollingTime and not straight after the head.
    std::vector<Slot> places{{{"Streamable"}},
                             {{"Address", "pAddress", "pIndex", "IntSwissKnife"}, true, true},
                             {{"Length", "pLength"}, true},
                             {{"AccessMode"}, true},
                             {{"pPort"}, true},
                             {{"Cachable"}},
                             {{"PollingTime"}},
                             {{"pInvalidator"}, false, true}};
    // The kind's own places follow pInvalidator, and the head is put before everything last.
    // IntReg thus gets 16 + 8 + 5 = 29 places, while StringReg and Register, with empty tails, end
    // at 24.
    places.insert(places.end(), tail.begin(), tail.end());
    return withCommonHead(places);
}

// The table is built on the first call and shared afterwards, so the references and iterators
// taken from it stay valid. A node kind that the camera's XML starts to use needs an entry here,
// or orderProblem reports it.
const std::map<std::string, std::vector<Slot>> &schemaOrder() {
    static const std::map<std::string, std::vector<Slot>> order{
        {"Category", withCommonHead({{{"pInvalidator"}, false, true}, {{"pFeature"}, false, true}})},
        {"Integer", withCommonHead({{{"pInvalidator"}, false, true},
                                    {{"Streamable"}},
                                    {{"Value", "pValue", "pIndex"}, true},
                                    {{"Min", "pMin"}},
                                    {{"Max", "pMax"}},
                                    {{"Inc", "pInc"}},
                                    {{"Unit"}},
                                    {{"Representation"}},
                                    {{"pSelected"}, false, true}})},
        {"IntReg", registerBody({{{"Sign"}},
                                 {{"Endianess"}, true},
                                 {{"Unit"}},
                                 {{"Representation"}},
                                 {{"pSelected"}, false, true}})},
        {"MaskedIntReg", registerBody({{{"Bit", "LSB"}, true},
                                       {{"MSB"}},
                                       {{"Sign"}},
                                       {{"Endianess"}, true},
                                       {{"Unit"}},
                                       {{"Representation"}},
                                       {{"pSelected"}, false, true}})},
        {"StringReg", registerBody({})},
        {"Register", registerBody({})},
        {"Boolean", withCommonHead({{{"pInvalidator"}, false, true},
                                    {{"Streamable"}},
                                    {{"Value", "pValue"}, true},
                                    {{"OnValue"}},
                                    {{"OffValue"}},
                                    {{"pSelected"}, false, true}})},
        {"Command", withCommonHead({{{"pInvalidator"}, false, true},
                                    {{"Value", "pValue"}, true},
                                    {{"CommandValue", "pCommandValue"}, true},
                                    {{"PollingTime"}}})},
        {"Enumeration", withCommonHead({{{"pInvalidator"}, false, true},
                                        {{"Streamable"}},
                                        {{"EnumEntry"}, true, true},
                                        {{"Value", "pValue"}, true},
                                        {{"pSelected"}, false, true},
                                        {{"PollingTime"}}})},
        {"EnumEntry", withCommonHead({{{"pInvalidator"}, false, true},
                                      {{"Value"}, true},
                                      {{"NumericValue"}},
                                      {{"Symbolic"}},
                                      {{"IsSelfClearing"}}})},
        {"Float", withCommonHead({{{"pInvalidator"}, false, true},
                                  {{"Streamable"}},
                                  {{"Value", "pValue", "pIndex"}, true},
                                  {{"Min", "pMin"}},
                                  {{"Max", "pMax"}},
                                  {{"Inc", "pInc"}},
                                  {{"Unit"}},
                                  {{"Representation"}},
                                  {{"DisplayNotation"}},
                                  {{"DisplayPrecision"}}})},
        {"IntSwissKnife", withCommonHead({{{"pInvalidator"}, false, true},
                                          {{"Streamable"}},
                                          {{"pVariable"}, false, true},
                                          {{"Constant"}, false, true},
                                          {{"Expression"}, false, true},
                                          {{"Formula"}, true},
                                          {{"Unit"}},
                                          {{"Representation"}}})},
        {"Port", withCommonHead({{{"pInvalidator"}, false, true},
                                 {{"ChunkID", "pChunkID"}},
                                 {{"SwapEndianess"}},
                                 {{"CacheChunkData"}}})},
    };
    return order;
}

// What is wrong with `children` of a node of `kind`, in words; empty when they follow the schema.
std::string orderProblem(const std::string &kind, const std::vector<std::string> &children) {
    const auto it = schemaOrder().find(kind);
    // An unknown kind is a problem and not a pass, so a new kind of node cannot slip through
    // unchecked.
    if (it == schemaOrder().end()) return "a node kind this check does not know: " + kind;
    const std::vector<Slot> &places = it->second;
    // The position only moves forward, and that is what enforces the order: a place once left
    // cannot match again. For an Integer with pValue then pIsLocked, pValue stops at place 18;
    // pIsLocked belongs at place 10, so the search runs off the end and it is refused.
    std::size_t at = 0;
    bool filled = false;  // slot `at` holds an element already
    for (const auto &child : children) {
        while (at < places.size() && !places[at].names.count(child)) {
            // A required place may be left only once it is filled. With Cachable before pPort in
            // an IntReg, the search leaves AccessMode filled, meets the empty pPort place and
            // stops there. The message names the child being placed, not the element that is
            // missing.
            if (places[at].required && !filled) return "a required element is missing before " + child;
            ++at;
            filled = false;
        }
        // Reached when no required place lay unfilled on the way to the end; otherwise the same
        // misplaced child is reported by the return above.
        if (at == places.size()) return child + " is out of the schema's order (or no child of " + kind + ")";
        // Still on the same place as the previous child. This catches alternatives too: pValue,
        // Min, pMin fails at pMin, because Min has already filled the place they share.
        if (filled && !places[at].repeats) return child + " stands twice";
        filled = true;
    }
    // Looks for required places after the last child. The current place is filled whenever there
    // was a child at all, so the search starts one further; with no children it starts at 0. A
    // Command with just pValue stops at place 17, and place 18 yields "required element
    // CommandValue is missing". Of several alternatives the message gives the first in sorted
    // order.
    for (std::size_t rest = filled ? at + 1 : at; rest < places.size(); ++rest)
        if (places[rest].required) return "required element " + *places[rest].names.begin() + " is missing";
    return {};
}

// Every node of the document (EnumEntry ones too) with its children's names in document order.
struct OrderedNode {
    // The element name and its Name attribute; the latter is empty when the element has none.
    std::string kind, name;
    std::vector<std::string> children;
    // Keyed by element name, so a repeated child keeps just its last text. A Category's pFeature
    // list cannot be read from here, though `children` still holds an entry for every one.
    std::map<std::string, std::string> texts;  // of the children that hold text
};

struct OrderedDocument {
    std::vector<OrderedNode> nodes;
    // Keyed by the local name, without a namespace prefix.
    std::map<std::string, std::string> rootAttributes;
    // Empty when the XML was read to its end without an error.
    std::string error;
};

// Reads the XML in one pass and flattens it: each child of the root becomes a node, and so does
// each EnumEntry inside one. An Enumeration with one entry gives two nodes, the entry's name also
// standing among the Enumeration's children. This way orderProblem can check both levels
// separately.
OrderedDocument parseOrdered(const std::string &xml) {
    OrderedDocument d;
    QXmlStreamReader r(QByteArray::fromStdString(xml));
    // Indices and not pointers, because adding to d.nodes may move the nodes already there.
    std::vector<int> open;  // per open element: the index of its node in d.nodes, or -1 for a child
    while (!r.atEnd()) {
        r.readNext();
        if (r.isStartElement()) {
            const std::string name = r.name().toString().toStdString();
            // The root gives its attributes and a -1, so its own children are not recorded as
            // anyone's child names.
            if (open.empty()) {
                for (const auto &a : r.attributes())
                    d.rootAttributes[a.name().toString().toStdString()] = a.value().toString().toStdString();
                open.push_back(-1);
                continue;
            }
            const int parent = open.back();
            // Recorded before the kind of element is decided, so nodes, entries and leaves all
            // appear in document order.
            if (parent >= 0) d.nodes[static_cast<std::size_t>(parent)].children.push_back(name);
            // With one element open, that element is the root, so this one is a top-level node.
            const bool isNode = open.size() == 1 || name == "EnumEntry";
            // A node is pushed on `open` and popped at its end element. A leaf is never pushed,
            // since readElementText consumes its end element as well; pushing it would leave
            // `open` one too deep for everything after it. Elements nested in a leaf add to its
            // text and are not recorded themselves.
            if (isNode) {
                d.nodes.push_back({name, r.attributes().value("Name").toString().toStdString(), {}, {}});
                open.push_back(static_cast<int>(d.nodes.size()) - 1);
            } else if (parent >= 0) {
                // A leaf: its text, and its end element is read with it.
                d.nodes[static_cast<std::size_t>(parent)].texts[name] =
                    r.readElementText(QXmlStreamReader::IncludeChildElements).toStdString();
            } else {
                open.push_back(-1);
            }
        } else if (r.isEndElement() && !open.empty()) {
            open.pop_back();
        }
    }
    // A malformed document ends the loop as well, and the nodes read up to that point stay in the
    // result; `error` is what tells the two endings apart.
    if (r.hasError()) d.error = r.errorString().toStdString();
    return d;
}

// The sensors the description is made for: the default, one smaller than the frame number needs, a
// large one.
struct SensorCase {
    // Serves as the test's name suffix and as the file name in the reference check, so it must be
    // unique and hold only letters, digits or underscores.
    const char *name;
    std::uint32_t width, height;
};

// Changes the size alone; every other option keeps its default.
CameraOptions optionsFor(const SensorCase &c) {
    CameraOptions o;
    o.width = c.width;
    o.height = c.height;
    return o;
}

// The first case reads its size from a default CameraOptions, so it follows when the defaults
// change. Both the schema-order suite and the reference check run over this table.
const SensorCase kSensors[] = {
    {"default", CameraOptions{}.width, CameraOptions{}.height}, {"tiny", 8, 4}, {"large", 4096, 3000}};

// GoogleTest prints a parameter through this operator, which it finds because it stands in the
// type's own namespace; otherwise it would fall back to dumping the bytes.
std::ostream &operator<<(std::ostream &os, const SensorCase &c) {
    return os << c.name;
}

class GenicamSchemaOrder : public testing::TestWithParam<SensorCase> {};

}  // namespace

TEST_P(GenicamSchemaOrder, everyNodesChildrenFollowTheSchemaAndTheRootHasItsAttributes) {
    const OrderedDocument d = parseOrdered(genicamXml(optionsFor(GetParam())));
    // Stops here on malformed XML, since a half-read node would only add misleading order
    // problems.
    ASSERT_EQ(d.error, "");
    // Guards the loop below, which would pass without checking anything if the document had no
    // nodes.
    ASSERT_GT(d.nodes.size(), 50u);
    // EXPECT and not ASSERT, so one run lists every faulty node with its kind and name.
    for (const auto &n : d.nodes) EXPECT_EQ(orderProblem(n.kind, n.children), "") << n.kind << " " << n.name;
    // Only the presence of the attributes is checked, not their values.
    for (const char *a : {"ModelName", "VendorName", "StandardNameSpace", "SchemaMajorVersion",
                          "SchemaMinorVersion", "SchemaSubMinorVersion", "MajorVersion", "MinorVersion",
                          "SubMinorVersion", "ProductGuid", "VersionGuid"})
        EXPECT_TRUE(d.rootAttributes.count(a)) << "the root lacks " << a;
}

INSTANTIATE_TEST_SUITE_P(Sensors, GenicamSchemaOrder, testing::ValuesIn(kSensors),
                         [](const auto &info) { return std::string(info.param.name); });

namespace {

// A made-up list of children for one node kind, with the verdict expected from orderProblem.
struct OrderCase {
    const char *name;
    const char *kind;
    std::vector<std::string> children;
    // True when orderProblem should return an empty string. The wording of a problem is not
    // compared.
    bool sound;
};

std::ostream &operator<<(std::ostream &os, const OrderCase &c) {
    return os << c.name;
}

class GenicamOrderCheck : public testing::TestWithParam<OrderCase> {};

}  // namespace

// The check itself catches what standard parsers refuse, such as the Cachable before pPort they met.
TEST_P(GenicamOrderCheck, refusesWhatTheSchemaRefuses) {
    const auto &c = GetParam();
    EXPECT_EQ(orderProblem(c.kind, c.children).empty(), c.sound) << orderProblem(c.kind, c.children);
}

// Two rows are sound, the others each break one rule. The message may name a different rule than
// the row: maskedBitsBeforeCachable is reported as a missing required element, because the search
// for Cachable after MSB runs into the unfilled Endianess place before it reaches the end.
INSTANTIATE_TEST_SUITE_P(
    Table, GenicamOrderCheck,
    testing::Values(
        OrderCase{"intRegInOrder",
                  "IntReg",
                  {"Address", "Length", "AccessMode", "pPort", "Cachable", "Sign", "Endianess"},
                  true},
        OrderCase{"cachableBeforePPort",
                  "IntReg",
                  {"Address", "Length", "AccessMode", "Cachable", "pPort", "Sign", "Endianess"},
                  false},
        OrderCase{"intRegWithoutEndianess", "IntReg", {"Address", "Length", "AccessMode", "pPort"}, false},
        OrderCase{"maskedBitsBeforeCachable",
                  "MaskedIntReg",
                  {"Address", "Length", "AccessMode", "pPort", "LSB", "MSB", "Cachable", "Endianess"},
                  false},
        OrderCase{"integerLockAfterValue", "Integer", {"pValue", "pIsLocked"}, false},
        OrderCase{"integerLockBeforeValue", "Integer", {"pIsLocked", "pValue", "Min", "pMax", "Inc"}, true},
        OrderCase{"integerTwoMins", "Integer", {"pValue", "Min", "pMin"}, false},
        OrderCase{"enumerationValueBeforeEntries", "Enumeration", {"pValue", "EnumEntry"}, false},
        OrderCase{"commandWithoutCommandValue", "Command", {"pValue"}, false},
        OrderCase{"swissKnifeWithoutFormula", "IntSwissKnife", {"pVariable"}, false}),
    [](const auto &info) { return std::string(info.param.name); });

namespace {

// A feature as the SFNC names it: its node kind, its category and a child element it must have.
struct SfncCase {
    // An empty `element` means that only kind and category are checked, and `text` is then unused.
    const char *feature, *kind, *category, *element, *text;
};

std::ostream &operator<<(std::ostream &os, const SfncCase &c) {
    return os << c.feature;
}

class GenicamSfnc : public testing::TestWithParam<SfncCase> {};

}  // namespace

TEST_P(GenicamSfnc, featureHasItsStandardKindCategoryAndForm) {
    const auto &c = GetParam();
    // The raw text is kept beside the parsed form, because category membership is looked up in the
    // text.
    const std::string xml = genicamXml(CameraOptions{});
    const OrderedDocument d = parseOrdered(xml);
    // Points into d.nodes, which is not changed after this, and stays null when no node has the
    // name.
    const OrderedNode *node = nullptr;
    for (const auto &n : d.nodes)
        if (n.name == c.feature) node = &n;
    ASSERT_TRUE(node) << "no node " << c.feature;
    EXPECT_EQ(node->kind, c.kind);
    // Matched literally, so the opening tag must carry Name as its sole attribute, in double
    // quotes.
    const std::string category = "<Category Name=\"" + std::string(c.category) + "\">";
    const auto at = xml.find(category);
    ASSERT_NE(at, std::string::npos) << "no category " << c.category;
    // The search is cut at the first closing tag after the category's start, so a feature listed
    // under a later category does not count.
    const auto end = xml.find("</Category>", at);
    // The whole element is matched, tags included: a bare search for TimestampLatch would also be
    // satisfied by TimestampLatchValue, which sits in the same category.
    EXPECT_NE(xml.substr(at, end - at).find("<pFeature>" + std::string(c.feature) + "</pFeature>"),
              std::string::npos)
        << c.feature << " is not in " << c.category;
    if (*c.element) {
        // Must be an ASSERT: the at() below would throw if the child were not there.
        ASSERT_TRUE(node->texts.count(c.element)) << c.feature << " has no " << c.element;
        // Compared as text, not as a number: an address of 216 would not match the expected 0xD8.
        EXPECT_EQ(node->texts.at(c.element), c.text);
    }
}

// The feature name becomes the test's name, and GoogleTest wants those unique, so a feature can
// have one row here and thus one checked child element.
INSTANTIATE_TEST_SUITE_P(
    Table, GenicamSfnc,
    testing::Values(
        SfncCase{"DeviceSerialNumber", "StringReg", "DeviceControl", "Address", "0xD8"},
        SfncCase{"DeviceUserID", "StringReg", "DeviceControl", "AccessMode", "RW"},
        SfncCase{"TimestampLatch", "Command", "DeviceControl", "CommandValue", "2"},
        SfncCase{"TimestampReset", "Command", "DeviceControl", "CommandValue", "1"},
        SfncCase{"TimestampLatchValue", "Integer", "DeviceControl", "pValue", "TimestampLatchValueReg"},
        SfncCase{"Width", "Integer", "ImageFormatControl", "pIsLocked", "ImageFormatLocked"},
        SfncCase{"Height", "Integer", "ImageFormatControl", "pMax", "HeightMax"},
        SfncCase{"OffsetX", "Integer", "ImageFormatControl", "pMax", "OffsetXMax"},
        SfncCase{"OffsetY", "Integer", "ImageFormatControl", "Min", "0"},
        SfncCase{"PixelFormat", "Enumeration", "ImageFormatControl", "pIsLocked", "ImageFormatLocked"},
        SfncCase{"SensorWidth", "Integer", "ImageFormatControl", "", ""},
        SfncCase{"AcquisitionFrameRate", "Float", "AcquisitionControl", "Unit", "Hz"},
        SfncCase{"AcquisitionStart", "Command", "AcquisitionControl", "CommandValue", "1"},
        SfncCase{"AcquisitionMode", "Enumeration", "AcquisitionControl", "", ""},
        SfncCase{"PayloadSize", "Integer", "TransportLayerControl", "", ""},
        SfncCase{"TLParamsLocked", "Integer", "TransportLayerControl", "Max", "1"},
        SfncCase{"GevSCPSDoNotFragment", "Boolean", "TransportLayerControl", "OnValue", "1"},
        SfncCase{"GevSCPSFireTestPacket", "Boolean", "TransportLayerControl", "OnValue", "1"},
        SfncCase{"GevCurrentIPAddress", "Integer", "TransportLayerControl", "Representation", "IPV4Address"},
        SfncCase{"GevPersistentIPAddress", "Integer", "TransportLayerControl", "Representation",
                 "IPV4Address"},
        SfncCase{"GevSCDA", "Integer", "TransportLayerControl", "Representation", "IPV4Address"},
        SfncCase{"GevMACAddress", "Integer", "TransportLayerControl", "Representation", "MACAddress"},
        SfncCase{"GevTimestampControlLatch", "Command", "TransportLayerControl", "CommandValue", "2"},
        SfncCase{"GevTimestampValue", "Integer", "TransportLayerControl", "", ""}),
    [](const auto &info) { return std::string(info.param.feature); });

namespace {

// The check kit beside the project (a fresh clone's parent folder holds shared/ where the kit is laid).
std::filesystem::path checkXmlTool() {
    // ORVYN_SOURCE_DIR has to be defined by the build as a string. The path is only put together
    // here; the caller checks that it exists.
    return std::filesystem::path(ORVYN_SOURCE_DIR) / ".." / "shared" / "genicam" / "check-xml";
}

struct CheckRun {
    // Stays -1 when the tool could not be started or did not exit by itself, so neither case can
    // pass for exit code 0.
    int status = -1;
    std::string output;
};

CheckRun runCheckXml(const std::filesystem::path &xml) {
    CheckRun run;
    // The quotes keep paths with spaces in one piece. Sending stderr into the pipe puts the tool's
    // error messages into `output`, which the test prints on failure.
    const std::string command = "'" + checkXmlTool().string() + "' '" + xml.string() + "' 2>&1";
    FILE *pipe = ::popen(command.c_str(), "r");
    if (!pipe) return run;
    // A line longer than 511 characters arrives in several pieces, which the appending joins
    // again.
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) run.output += buffer;
    // Called after the output has been read to its end; it waits for the tool to finish and
    // returns a wait status, which the macros below have to unpack into the exit code.
    const int status = ::pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

}  // namespace

// One test for every sensor: the kit builds its driver once, and runs must not race for it.
TEST(GenicamReferenceCheck, theSchemaAndTheReferenceParserTakeTheDescription) {
    // The skip returns from the test at once, before any directory or file is made.
    if (!std::filesystem::exists(checkXmlTool()))
        GTEST_SKIP() << "the GenICam check kit is not beside the project (" << checkXmlTool()
                     << "): the schema-order tests check the element order without it";
    // The process id keeps test processes running at the same time out of each other's files.
    const auto dir =
        std::filesystem::temp_directory_path() / ("orvyn-genicam-check-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    for (const auto &sensor : kSensors) {
        // Adds the sensor's name to every failure inside this round of the loop.
        SCOPED_TRACE(sensor.name);
        const auto file = dir / (std::string(sensor.name) + ".xml");
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file. A named stream could still hold unwritten text when the tool opens it.
        std::ofstream(file) << genicamXml(optionsFor(sensor));
        const CheckRun run = runCheckXml(file);
        // These are EXPECTs so that the remaining sensors are still checked and the clean-up after
        // the loop is reached; an ASSERT would return before it.
        EXPECT_EQ(run.status, 0) << run.output;
        // Exit code 0 alone is not enough: the output must also report each of the two checks as
        // passed.
        EXPECT_NE(run.output.find("PASS schema"), std::string::npos) << run.output;
        EXPECT_NE(run.output.find("PASS reference parser"), std::string::npos) << run.output;
    }
    // Removes the XML files after failures too, so the tool's output in the failure message is
    // what remains to look at.
    std::filesystem::remove_all(dir);
}
