// The GenICam XML served at XML_REGION: width, height, pixel format, payload size, acquisition commands,
// device strings, the stream channel's transport features and the manufacturer registers that are ours.
#include "emulator/genicam_xml.h"

#include <cstdio>

#include "protocol/pixel_format.h"
#include "protocol/registers.h"

namespace orvyn::emulator {

namespace reg = protocol::reg;

namespace {

// The 16-byte buffer holds the longest result, "0xFFFFFFFF" with its terminator (11 bytes), so
// nothing is cut off.
std::string hex(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%X", v);
    return buf;
}

// The node is called `name` + "Reg"; integer(), boundedInteger() and command() point to it by that
// name, so both halves of a feature must be given the same `name`. `volatileValue` marks the
// register NoCache, which makes a client read the device each time instead of reusing an earlier
// value.
std::string intReg(const char *name, std::uint32_t address, const char *access, bool volatileValue = false,
                   int length = 4) {
    return std::string("  <IntReg Name=\"") + name + "Reg\">\n    <Address>" + hex(address) +
           "</Address>\n    <Length>" + std::to_string(length) + "</Length>\n    <AccessMode>" + access +
           "</AccessMode>\n" + (volatileValue ? "    <Cachable>NoCache</Cachable>\n" : "") +
           "    <pPort>Device</pPort>\n    <Sign>Unsigned</Sign>\n    <Endianess>BigEndian</Endianess>\n  "
           "</IntReg>\n";
}

// A bit field of a big-endian register: GenICam numbers its bits from the most significant one, so
// the low 16 bits are MSB 16 to LSB 31 and the top bit is bit 0.
std::string maskedIntReg(const char *name, std::uint32_t address, int msb, int lsb, const char *access,
                         bool volatileValue = false) {
    // A one-bit field is written as Bit, a wider one as an LSB/MSB pair. For example, 16 and 31
    // select mask 0x0000FFFF, while 1 and 1 select 0x40000000.
    const std::string bits = msb == lsb ? "    <Bit>" + std::to_string(msb) + "</Bit>\n"
                                        : "    <LSB>" + std::to_string(lsb) + "</LSB>\n    <MSB>" +
                                              std::to_string(msb) + "</MSB>\n";
    return std::string("  <MaskedIntReg Name=\"") + name + "Reg\">\n    <Address>" + hex(address) +
           "</Address>\n    <Length>4</Length>\n    <AccessMode>" + access + "</AccessMode>\n" +
           (volatileValue ? "    <Cachable>NoCache</Cachable>\n" : "") + "    <pPort>Device</pPort>\n" +
           bits + "    <Sign>Unsigned</Sign>\n    <Endianess>BigEndian</Endianess>\n  </MaskedIntReg>\n";
}

// The feature node clients see; it holds no address itself and is of use only next to a register
// node made with the same name.
std::string integer(const char *name) {
    return std::string("  <Integer Name=\"") + name + "\">\n    <pValue>" + name +
           "Reg</pValue>\n  </Integer>\n";
}

// The limits are only part of the description, for the client to apply; they change nothing in
// what the camera accepts.
std::string boundedInteger(const char *name, std::uint32_t min, std::uint32_t max) {
    return std::string("  <Integer Name=\"") + name + "\">\n    <pValue>" + name + "Reg</pValue>\n    <Min>" +
           std::to_string(min) + "</Min>\n    <Max>" + std::to_string(max) + "</Max>\n  </Integer>\n";
}

// A StringReg is feature and register in one, so it carries the plain name without "Reg" and needs
// no second node. `length` is the register's size in bytes.
std::string stringReg(const char *name, std::uint32_t address, int length) {
    return std::string("  <StringReg Name=\"") + name + "\">\n    <Address>" + hex(address) +
           "</Address>\n    <Length>" + std::to_string(length) +
           "</Length>\n    <AccessMode>RO</AccessMode>\n    <pPort>Device</pPort>\n  </StringReg>\n";
}

// Emits the register as well as the Command node, so callers must not add an intReg of the same
// name. Executing the command writes 1; the register is write-only, so there is no value to poll
// for completion.
std::string command(const char *name, std::uint32_t address) {
    return intReg(name, address, "WO") + "  <Command Name=\"" + name + "\">\n    <pValue>" + name +
           "Reg</pValue>\n    <CommandValue>1</CommandValue>\n  </Command>\n";
}

}  // namespace

// The options are not used: the text is the same for every camera, and what differs between
// cameras is read from the registers the nodes point to.
std::string genicamXml(const CameraOptions &) {
    std::string x;
    x += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
    x += "<RegisterDescription ModelName=\"OrvynEmulated\" VendorName=\"Orvyn\" ToolTip=\"Emulated camera\"\n"
         "  StandardNameSpace=\"None\" SchemaMajorVersion=\"1\" SchemaMinorVersion=\"1\" "
         "SchemaSubMinorVersion=\"0\"\n"
         "  MajorVersion=\"1\" MinorVersion=\"0\" SubMinorVersion=\"0\"\n"
         "  ProductGuid=\"5E2D7A1C-0B1F-4C7E-9A43-3C2F8B6D1E01\" "
         "VersionGuid=\"5E2D7A1C-0B1F-4C7E-9A43-3C2F8B6D1E02\"\n"
         "  xmlns=\"http://www.genicam.org/GenApi/Version_1_1\">\n";
    x += "  <Category Name=\"Root\">\n";
    // These are references by name. Each needs a node of exactly that name further down, so a new
    // feature takes an entry here or in the category below, plus its node.
    for (const char *f : {"DeviceVendorName", "DeviceModelName", "DeviceVersion", "DeviceID", "Width",
                          "Height", "PixelFormat", "PayloadSize", "AcquisitionMode", "AcquisitionStart",
                          "AcquisitionStop", "TransportLayerControl", "OrvynDeviceId", "OrvynCameraId",
                          "OrvynMulticastEnabled", "OrvynMulticastAddress"})
        x += std::string("    <pFeature>") + f + "</pFeature>\n";
    x += "  </Category>\n";
    x += "  <Category Name=\"TransportLayerControl\">\n";
    for (const char *f :
         {"GevSCPHostPort", "GevSCDA", "GevSCPSPacketSize", "GevSCPSDoNotFragment", "GevSCPSFireTestPacket",
          "GevSCPD", "GevHeartbeatTimeout", "GevTimestampTickFrequency"})
        x += std::string("    <pFeature>") + f + "</pFeature>\n";
    x += "  </Category>\n";
    x += stringReg("DeviceVendorName", reg::MANUFACTURER_NAME, 32);
    x += stringReg("DeviceModelName", reg::MODEL_NAME, 32);
    x += stringReg("DeviceVersion", reg::DEVICE_VERSION, 32);
    x += stringReg("DeviceID", reg::SERIAL_NUMBER, 16);
    x += integer("Width") + intReg("Width", reg::SENSOR_WIDTH, "RO");
    x += integer("Height") + intReg("Height", reg::SENSOR_HEIGHT, "RO");
    // Marked NoCache, unlike Width and Height, whose values a client may keep after the first
    // read.
    x += integer("PayloadSize") + intReg("PayloadSize", reg::PAYLOAD_SIZE, "RO", true);
    // The entry's value must equal the number the PixelFormat register returns, otherwise a client
    // cannot match the register to a name.
    x += "  <Enumeration Name=\"PixelFormat\">\n    <EnumEntry Name=\"RGB8\">\n      <Value>" +
         std::to_string(protocol::PIXEL_FORMAT_RGB8) +
         "</Value>\n    </EnumEntry>\n    <pValue>PixelFormatReg</pValue>\n"
         "  </Enumeration>\n" +
         intReg("PixelFormat", reg::PIXEL_FORMAT, "RO");
    // No register stands behind this feature: its value is fixed in the XML at 1, the value of its
    // single entry.
    x += "  <Enumeration Name=\"AcquisitionMode\">\n    <EnumEntry Name=\"Continuous\">\n      "
         "<Value>1</Value>\n"
         "    </EnumEntry>\n    <Value>1</Value>\n  </Enumeration>\n";
    x += command("AcquisitionStart", reg::ACQUISITION_START);
    x += command("AcquisitionStop", reg::ACQUISITION_STOP);
    // Stream channel 0 and the control channel's heartbeat, on their bootstrap registers. The fire bit
    // is a command: writing 1 sends one test packet of the current size, and it always reads 0.
    x += integer("GevSCPHostPort") + maskedIntReg("GevSCPHostPort", reg::SCP0, 16, 31, "RW");
    x += integer("GevSCDA") + intReg("GevSCDA", reg::SCDA0, "RW");
    // Three features share SCPS0. A client changes one field by reading the word, replacing its
    // bits and writing the word back, so setting the size leaves the do-not-fragment bit as it
    // was. The size mask doubles as the largest size the field can hold.
    x += boundedInteger("GevSCPSPacketSize", 220, reg::SCPS_SIZE_MASK) +
         maskedIntReg("GevSCPSPacketSize", reg::SCPS0, 16, 31, "RW");
    x += boundedInteger("GevSCPSDoNotFragment", 0, 1) +
         maskedIntReg("GevSCPSDoNotFragment", reg::SCPS0, 1, 1, "RW");
    // NoCache matters here: a client that kept the written 1 would put it back into the word with
    // its next packet size change and fire another test packet.
    x += boundedInteger("GevSCPSFireTestPacket", 0, 1) +
         maskedIntReg("GevSCPSFireTestPacket", reg::SCPS0, 0, 0, "RW", true);
    x += integer("GevSCPD") + intReg("GevSCPD", reg::SCPD0, "RW");
    // The upper limit is simply the full 32-bit range, about 49.7 days in milliseconds.
    x += boundedInteger("GevHeartbeatTimeout", reg::HEARTBEAT_MIN_MS, 0xFFFFFFFF) +
         intReg("GevHeartbeatTimeout", reg::HEARTBEAT_TIMEOUT, "RW");
    // Eight bytes from the high word's address cover the high and low words as one big-endian
    // number; 1'000'000'000 Hz is high word 0 and low word 0x3B9ACA00.
    x += integer("GevTimestampTickFrequency") +
         intReg("GevTimestampTickFrequency", reg::TICK_FREQUENCY_HIGH, "RO", false, 8);
    x += integer("OrvynDeviceId") + intReg("OrvynDeviceId", reg::DEVICE_ID, "RO");
    x += integer("OrvynCameraId") + intReg("OrvynCameraId", reg::CAMERA_ID, "RW");
    x += integer("OrvynMulticastEnabled") + intReg("OrvynMulticastEnabled", reg::MULTICAST_ENABLED, "RW");
    x += integer("OrvynMulticastAddress") + intReg("OrvynMulticastAddress", reg::MULTICAST_IP, "RW");
    // Each pPort element above names this node; it is where the client's transport connects
    // register access to the camera.
    x += "  <Port Name=\"Device\"/>\n";
    x += "</RegisterDescription>\n";
    return x;
}

// Address and length are hexadecimal without a "0x" prefix: a text of 10000 bytes gives ";2710".
// Pass the finished XML, since a client fetches exactly this many bytes.
std::string genicamUrl(const std::string &xml) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "Local:orvyn-camera.xml;%X;%zX", reg::XML_REGION, xml.size());
    return buf;
}

}  // namespace orvyn::emulator
