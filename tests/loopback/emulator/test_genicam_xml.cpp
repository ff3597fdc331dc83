// The GenICam XML the camera serves: well-formed, every reference names a node of the document, and
// the transport features sit on the stream channel's bootstrap registers with the right bits.
#include <gtest/gtest.h>
#include <QXmlStreamReader>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "emulator/camera_options.h"
#include "emulator/genicam_xml.h"
#include "protocol/registers.h"

namespace {

namespace reg = orvyn::protocol::reg;

// One node of the document: its kind and the text of its child elements.
struct Node {
    std::string kind;
    std::map<std::string, std::string> children;
};

struct Document {
    std::map<std::string, Node> nodes;
    std::vector<std::string> references;  // every pFeature, pValue and pPort
    std::set<std::string> features;       // the pFeature ones: what the categories list
    std::string error;
};

Document parse(const std::string &xml) {
    Document d;
    QXmlStreamReader r(QByteArray::fromStdString(xml));
    std::string current;
    int depth = 0;
    while (!r.atEnd()) {
        r.readNext();
        if (r.isStartElement()) {
            ++depth;
            if (depth == 2) {
                current = r.attributes().value("Name").toString().toStdString();
                d.nodes[current].kind = r.name().toString().toStdString();
            } else if (depth == 3) {
                const std::string child = r.name().toString().toStdString();
                const std::string text =
                    r.readElementText(QXmlStreamReader::IncludeChildElements).toStdString();
                --depth;  // readElementText consumed the end element
                if (child.rfind("p", 0) == 0) d.references.push_back(text);
                if (child == "pFeature") d.features.insert(text);
                d.nodes[current].children[child] = text;
            }
        } else if (r.isEndElement()) {
            --depth;
        }
    }
    if (r.hasError()) d.error = r.errorString().toStdString();
    return d;
}

const Document &document() {
    static const Document d = parse(orvyn::emulator::genicamXml(orvyn::emulator::CameraOptions{}));
    return d;
}

TEST(GenicamXml, isWellFormedAndEveryReferenceNamesANode) {
    const Document &d = document();
    ASSERT_EQ(d.error, "");
    ASSERT_FALSE(d.references.empty());
    for (const auto &name : d.references) EXPECT_TRUE(d.nodes.count(name)) << "no node named " << name;
}

TEST(GenicamXml, everyFeatureOfACategoryExists) {
    const Document &d = document();
    for (const char *f : {"TransportLayerControl", "GevSCPSPacketSize", "GevSCPSFireTestPacket", "GevSCPD"})
        EXPECT_TRUE(d.features.count(f)) << f << " is in no category";
    for (const auto &f : d.features) EXPECT_TRUE(d.nodes.count(f)) << f;
}

// Where each transport feature's value lives: register, bit range in GenICam's numbering (0 is the
// most significant bit; empty for a whole register) and access.
struct TransportCase {
    const char *feature;
    const char *kind;  // of the feature node
    std::uint32_t address;
    const char *bits;  // "LSB-MSB", "Bit" or ""
    const char *access;
    const char *length;
};

class GenicamTransport : public testing::TestWithParam<TransportCase> {};

TEST_P(GenicamTransport, featureSitsOnItsBootstrapRegister) {
    const auto &c = GetParam();
    const Document &d = document();
    ASSERT_TRUE(d.nodes.count(c.feature));
    const Node &feature = d.nodes.at(c.feature);
    EXPECT_EQ(feature.kind, c.kind);
    const std::string regName = feature.children.at("pValue");
    ASSERT_TRUE(d.nodes.count(regName));
    const Node &r = d.nodes.at(regName);
    char address[16];
    std::snprintf(address, sizeof address, "0x%X", c.address);
    EXPECT_EQ(r.children.at("Address"), address);
    EXPECT_EQ(r.children.at("AccessMode"), c.access);
    EXPECT_EQ(r.children.at("Length"), c.length);
    EXPECT_EQ(r.children.at("Endianess"), "BigEndian");
    const std::string bits = c.bits;
    if (bits.empty()) {
        EXPECT_EQ(r.kind, "IntReg");
    } else if (bits.find('-') != std::string::npos) {
        EXPECT_EQ(r.kind, "MaskedIntReg");
        EXPECT_EQ(r.children.at("LSB") + "-" + r.children.at("MSB"), bits);
    } else {
        EXPECT_EQ(r.kind, "MaskedIntReg");
        EXPECT_EQ(r.children.at("Bit"), bits);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, GenicamTransport,
    testing::Values(TransportCase{"GevSCPHostPort", "Integer", reg::SCP0, "31-16", "RW", "4"},
                    TransportCase{"GevSCDA", "Integer", reg::SCDA0, "", "RW", "4"},
                    TransportCase{"GevSCPSPacketSize", "Integer", reg::SCPS0, "31-16", "RW", "4"},
                    TransportCase{"GevSCPSDoNotFragment", "Boolean", reg::SCPS0, "1", "RW", "4"},
                    TransportCase{"GevSCPSFireTestPacket", "Boolean", reg::SCPS0, "0", "RW", "4"},
                    TransportCase{"GevSCPD", "Integer", reg::SCPD0, "", "RW", "4"},
                    TransportCase{"GevHeartbeatTimeout", "Integer", reg::HEARTBEAT_TIMEOUT, "", "RW", "4"},
                    TransportCase{"GevTimestampTickFrequency", "Integer", reg::TICK_FREQUENCY_HIGH, "", "RO",
                                  "8"}),
    [](const auto &info) { return std::string(info.param.feature); });

TEST(GenicamXml, bitsOfTheFireAndDoNotFragmentFeaturesAreThoseOfTheRegisterValues) {
    // Bit n in GenICam's big-endian numbering is 1 << (31 - n).
    const Document &d = document();
    auto bit = [&](const char *feature) {
        return 1u << (31 -
                      std::stoi(d.nodes.at(d.nodes.at(feature).children.at("pValue")).children.at("Bit")));
    };
    EXPECT_EQ(bit("GevSCPSFireTestPacket"), reg::SCPS_FIRE_TEST_PACKET);
    EXPECT_EQ(bit("GevSCPSDoNotFragment"), reg::SCPS_DO_NOT_FRAGMENT);
    // The fire bit reads back 0: a tool must not answer from a cached 1.
    EXPECT_EQ(d.nodes.at("GevSCPSFireTestPacketReg").children.at("Cachable"), "NoCache");
}

}  // namespace
