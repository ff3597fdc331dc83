// The GenICam XML served at XML_REGION, in the SFNC's names, types and categories: device strings and
// the timestamp latch, the image format (a region of the sensor, its pixel format), acquisition and its
// frame rate, the transport layer's bootstrap features, and the manufacturer registers that are ours.
// Every node's children come in the order the GenApi schema gives them, as standard consumers insist.
#include "emulator/genicam_xml.h"

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <utility>

#include "emulator/test_pattern.h"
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

// One child element and its text; an empty text leaves the element out.
using Child = std::pair<const char *, std::string>;

std::string node(const char *kind, const std::string &name, std::initializer_list<Child> children,
                 const std::string &inner = {}) {
    std::string x = std::string("  <") + kind + " Name=\"" + name + "\">\n";
    x += inner;
    for (const auto &[element, text] : children)
        if (!text.empty()) x += std::string("    <") + element + ">" + text + "</" + element + ">\n";
    return x + "  </" + kind + ">\n";
}

std::string category(const char *name, std::initializer_list<const char *> features) {
    std::string x = std::string("  <Category Name=\"") + name + "\">\n";
    for (const char *f : features) x += std::string("    <pFeature>") + f + "</pFeature>\n";
    return x + "  </Category>\n";
}

struct RegOptions {
    const char *access;
    int length;
    bool volatileValue;  // changes by itself or reads back otherwise than written: never cached
};
constexpr RegOptions kRO{"RO", 4, false}, kRW{"RW", 4, false}, kWO{"WO", 4, false};
constexpr RegOptions kVolatile{"RO", 4, true}, kRO64{"RO", 8, false}, kVolatile64{"RO", 8, true};

// A whole big-endian register: Address, Length, AccessMode, pPort, Cachable, Sign, Endianess.
std::string intReg(const std::string &name, std::uint32_t address, RegOptions o = kRO) {
    return node("IntReg", name,
                {{"Address", hex(address)},
                 {"Length", std::to_string(o.length)},
                 {"AccessMode", o.access},
                 {"pPort", "Device"},
                 {"Cachable", o.volatileValue ? "NoCache" : ""},
                 {"Sign", "Unsigned"},
                 {"Endianess", "BigEndian"}});
}

// A block of the camera's memory, read or written whole.
std::string registerBlock(const std::string &name, std::uint32_t address, std::uint32_t length,
                          RegOptions o) {
    return node("Register", name,
                {{"Address", hex(address)},
                 {"Length", std::to_string(length)},
                 {"AccessMode", o.access},
                 {"pPort", "Device"},
                 {"Cachable", o.volatileValue ? "NoCache" : ""}});
}

// A bit field of a big-endian register: GenICam numbers its bits from the most significant one, so
// the low 16 bits are MSB 16 to LSB 31 and the top bit is bit 0.
std::string maskedIntReg(const std::string &name, std::uint32_t address, int msb, int lsb, RegOptions o) {
    return node("MaskedIntReg", name,
                {{"Address", hex(address)},
                 {"Length", "4"},
                 {"AccessMode", o.access},
                 {"pPort", "Device"},
                 {"Cachable", o.volatileValue ? "NoCache" : ""},
                 {"Bit", msb == lsb ? std::to_string(msb) : ""},
                 {"LSB", msb == lsb ? "" : std::to_string(lsb)},
                 {"MSB", msb == lsb ? "" : std::to_string(msb)},
                 {"Sign", "Unsigned"},
                 {"Endianess", "BigEndian"}});
}

// An Integer feature on the register node `value`; `after` are the elements that follow pValue (Min or
// pMin, Max or pMax, Inc, Unit, Representation, in that order), `locked` the node that locks it.
std::string integer(const char *name, const std::string &value, std::initializer_list<Child> after = {},
                    const std::string &locked = {}) {
    std::string inner = locked.empty() ? "" : "    <pIsLocked>" + locked + "</pIsLocked>\n";
    inner += "    <pValue>" + value + "</pValue>\n";
    return node("Integer", name, after, inner);
}

std::string boolean(const char *name, const std::string &value) {
    return node("Boolean", name, {{"pValue", value}, {"OnValue", "1"}, {"OffValue", "0"}});
}

std::string stringReg(const char *name, std::uint32_t address, int length, const char *access = "RO") {
    return node("StringReg", name,
                {{"Address", hex(address)},
                 {"Length", std::to_string(length)},
                 {"AccessMode", access},
                 {"pPort", "Device"}});
}

std::string command(const char *name, const std::string &value, std::uint32_t commandValue) {
    return node("Command", name, {{"pValue", value}, {"CommandValue", std::to_string(commandValue)}});
}

// An IntSwissKnife of `formula` over the named variables.
std::string intSwissKnife(const char *name, std::initializer_list<std::pair<const char *, const char *>> vars,
                          const char *formula) {
    std::string inner;
    for (const auto &[var, ref] : vars)
        inner += std::string("    <pVariable Name=\"") + var + "\">" + ref + "</pVariable>\n";
    return node("IntSwissKnife", name, {{"Formula", formula}}, inner);
}

const Child kIpv4{"Representation", "IPV4Address"};

}  // namespace

std::string genicamXml(const CameraOptions &options) {
    const std::uint32_t minWidth = std::min(kMinDecodableWidth, options.width);
    const std::uint32_t minHeight = std::min(kMinDecodableHeight, options.height);
    std::string x;
    x += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
    x += "<RegisterDescription ModelName=\"OrvynEmulated\" VendorName=\"Orvyn\" ToolTip=\"Emulated camera\"\n"
         "  StandardNameSpace=\"None\" SchemaMajorVersion=\"1\" SchemaMinorVersion=\"1\" "
         "SchemaSubMinorVersion=\"0\"\n"
         "  MajorVersion=\"1\" MinorVersion=\"1\" SubMinorVersion=\"0\"\n"
         "  ProductGuid=\"5E2D7A1C-0B1F-4C7E-9A43-3C2F8B6D1E01\" "
         "VersionGuid=\"5E2D7A1C-0B1F-4C7E-9A43-3C2F8B6D1E03\"\n"
         "  xmlns=\"http://www.genicam.org/GenApi/Version_1_1\">\n";

    x += category("Root", {"DeviceControl", "ImageFormatControl", "AcquisitionControl",
                           "TransportLayerControl", "OrvynControl"});
    x +=
        category("DeviceControl", {"DeviceVendorName", "DeviceModelName", "DeviceVersion",
                                   "DeviceManufacturerInfo", "DeviceSerialNumber", "DeviceID", "DeviceUserID",
                                   "TimestampLatch", "TimestampReset", "TimestampLatchValue"});
    x += category("ImageFormatControl", {"SensorWidth", "SensorHeight", "WidthMax", "HeightMax", "Width",
                                         "Height", "OffsetX", "OffsetY", "PixelFormat"});
    x += category("AcquisitionControl",
                  {"AcquisitionMode", "AcquisitionStart", "AcquisitionStop", "AcquisitionFrameRate"});
    x += category("TransportLayerControl", {"PayloadSize",
                                            "TLParamsLocked",
                                            "GevMACAddress",
                                            "GevCurrentIPAddress",
                                            "GevCurrentSubnetMask",
                                            "GevCurrentDefaultGateway",
                                            "GevPersistentIPAddress",
                                            "GevPersistentSubnetMask",
                                            "GevPersistentDefaultGateway",
                                            "GevSCPHostPort",
                                            "GevSCDA",
                                            "GevSCPSPacketSize",
                                            "GevSCPSDoNotFragment",
                                            "GevSCPSFireTestPacket",
                                            "GevSCPD",
                                            "GevHeartbeatTimeout",
                                            "GevTimestampTickFrequency",
                                            "GevTimestampControlLatch",
                                            "GevTimestampControlReset",
                                            "GevTimestampValue"});
    x += category("OrvynControl",
                  {"OrvynDeviceId", "OrvynCameraId", "OrvynMulticastSupport", "OrvynMulticastEnabled",
                   "OrvynMulticastAddress", "OrvynFirmwareVersion", "OrvynFirmwareState",
                   "OrvynFirmwareUploadMs", "OrvynFirmwareImage", "OrvynFirmwareApply"});

    // Device strings on the bootstrap registers; DeviceID is the older name of the serial number.
    x += stringReg("DeviceVendorName", reg::MANUFACTURER_NAME, 32);
    x += stringReg("DeviceModelName", reg::MODEL_NAME, 32);
    x += stringReg("DeviceVersion", reg::DEVICE_VERSION, 32);
    x += stringReg("DeviceManufacturerInfo", reg::MANUFACTURER_INFO, 48);
    x += stringReg("DeviceSerialNumber", reg::SERIAL_NUMBER, 16);
    x += stringReg("DeviceID", reg::SERIAL_NUMBER, 16);
    x += stringReg("DeviceUserID", reg::USER_NAME, 16, "RW");
    // The timestamp latch: writing 2 to the control register copies the clock into the latched value,
    // 1 sets the clock to 0.
    x += intReg("TimestampControlReg", reg::TIMESTAMP_CONTROL, kWO);
    x += command("TimestampLatch", "TimestampControlReg", reg::TIMESTAMP_LATCH);
    x += command("TimestampReset", "TimestampControlReg", reg::TIMESTAMP_RESET);
    x += intReg("TimestampLatchValueReg", reg::TIMESTAMP_VALUE_HIGH, kVolatile64);
    x += integer("TimestampLatchValue", "TimestampLatchValueReg");

    // The image: a region of the sensor. Its size and place are locked while the stream's parameters are
    // (TLParamsLocked) and while acquisition runs.
    x += intReg("AcquisitionStatusReg", reg::ACQUISITION_STATUS, kVolatile);
    x += intReg("TLParamsLockedReg", reg::TL_PARAMS_LOCKED, kRW);
    x += integer("TLParamsLocked", "TLParamsLockedReg", {{"Min", "0"}, {"Max", "1"}});
    x += intSwissKnife("ImageFormatLocked", {{"TL", "TLParamsLockedReg"}, {"ACQ", "AcquisitionStatusReg"}},
                       "TL||ACQ");
    x += intReg("SensorWidthReg", reg::SENSOR_MAX_WIDTH);
    x += intReg("SensorHeightReg", reg::SENSOR_MAX_HEIGHT);
    x += integer("SensorWidth", "SensorWidthReg");
    x += integer("SensorHeight", "SensorHeightReg");
    x += intReg("WidthReg", reg::SENSOR_WIDTH, kRW);
    x += intReg("HeightReg", reg::SENSOR_HEIGHT, kRW);
    x += intReg("OffsetXReg", reg::OFFSET_X, kRW);
    x += intReg("OffsetYReg", reg::OFFSET_Y, kRW);
    x += intSwissKnife("WidthMax", {{"SW", "SensorWidthReg"}, {"OX", "OffsetXReg"}}, "SW-OX");
    x += intSwissKnife("HeightMax", {{"SH", "SensorHeightReg"}, {"OY", "OffsetYReg"}}, "SH-OY");
    x += intSwissKnife("OffsetXMax", {{"SW", "SensorWidthReg"}, {"W", "WidthReg"}}, "SW-W");
    x += intSwissKnife("OffsetYMax", {{"SH", "SensorHeightReg"}, {"H", "HeightReg"}}, "SH-H");
    const char *locked = "ImageFormatLocked";
    x += integer("Width", "WidthReg", {{"Min", std::to_string(minWidth)}, {"pMax", "WidthMax"}, {"Inc", "1"}},
                 locked);
    x += integer("Height", "HeightReg",
                 {{"Min", std::to_string(minHeight)}, {"pMax", "HeightMax"}, {"Inc", "1"}}, locked);
    x += integer("OffsetX", "OffsetXReg", {{"Min", "0"}, {"pMax", "OffsetXMax"}, {"Inc", "1"}}, locked);
    x += integer("OffsetY", "OffsetYReg", {{"Min", "0"}, {"pMax", "OffsetYMax"}, {"Inc", "1"}}, locked);
    x += intReg("PixelFormatReg", reg::PIXEL_FORMAT, kRW);
    x += "  <Enumeration Name=\"PixelFormat\">\n    <pIsLocked>ImageFormatLocked</pIsLocked>\n";
    for (const auto &f : protocol::knownPixelFormats())
        x += "    <EnumEntry Name=\"" + std::string(f.name) + "\">\n      <Value>" + std::to_string(f.code) +
             "</Value>\n    </EnumEntry>\n";
    x += "    <pValue>PixelFormatReg</pValue>\n  </Enumeration>\n";
    x += intReg("PayloadSizeReg", reg::PAYLOAD_SIZE, kVolatile);
    x += integer("PayloadSize", "PayloadSizeReg");

    x += "  <Enumeration Name=\"AcquisitionMode\">\n    <EnumEntry Name=\"Continuous\">\n      "
         "<Value>1</Value>\n    </EnumEntry>\n    <Value>1</Value>\n  </Enumeration>\n";
    x += intReg("AcquisitionStartReg", reg::ACQUISITION_START, kWO);
    x += intReg("AcquisitionStopReg", reg::ACQUISITION_STOP, kWO);
    x += command("AcquisitionStart", "AcquisitionStartReg", 1);
    x += command("AcquisitionStop", "AcquisitionStopReg", 1);
    x += intReg("AcquisitionFrameRateReg", reg::FRAME_RATE, kRW);
    x += node("Float", "AcquisitionFrameRate",
              {{"pValue", "AcquisitionFrameRateReg"},
               {"Min", "1"},
               {"Max", std::to_string(reg::FRAME_RATE_MAX)},
               {"Unit", "Hz"}});

    // The network interface and stream channel 0 on their bootstrap registers. The fire bit is a
    // command: writing 1 sends one test packet of the current size, and it always reads 0. Packets
    // larger than the camera's interface carries are refused, so that is the packet size's maximum.
    x += intReg("GevMACAddressReg", reg::MAC_HIGH, kRO64);
    x += integer("GevMACAddress", "GevMACAddressReg", {{"Representation", "MACAddress"}});
    x += intReg("GevCurrentIPAddressReg", reg::CURRENT_IP);
    x += intReg("GevCurrentSubnetMaskReg", reg::CURRENT_SUBNET);
    x += intReg("GevCurrentDefaultGatewayReg", reg::CURRENT_GATEWAY);
    x += intReg("GevPersistentIPAddressReg", reg::PERSISTENT_IP, kRW);
    x += intReg("GevPersistentSubnetMaskReg", reg::PERSISTENT_SUBNET, kRW);
    x += intReg("GevPersistentDefaultGatewayReg", reg::PERSISTENT_GATEWAY, kRW);
    x += integer("GevCurrentIPAddress", "GevCurrentIPAddressReg", {kIpv4});
    x += integer("GevCurrentSubnetMask", "GevCurrentSubnetMaskReg", {kIpv4});
    x += integer("GevCurrentDefaultGateway", "GevCurrentDefaultGatewayReg", {kIpv4});
    x += integer("GevPersistentIPAddress", "GevPersistentIPAddressReg", {kIpv4});
    x += integer("GevPersistentSubnetMask", "GevPersistentSubnetMaskReg", {kIpv4});
    x += integer("GevPersistentDefaultGateway", "GevPersistentDefaultGatewayReg", {kIpv4});
    x += maskedIntReg("GevSCPHostPortReg", reg::SCP0, 16, 31, kRW);
    x += integer("GevSCPHostPort", "GevSCPHostPortReg");
    x += intReg("GevSCDAReg", reg::SCDA0, kRW);
    x += integer("GevSCDA", "GevSCDAReg", {kIpv4});
    x += maskedIntReg("GevSCPSPacketSizeReg", reg::SCPS0, 16, 31, kRW);
    x += integer("GevSCPSPacketSize", "GevSCPSPacketSizeReg",
                 {{"Min", "220"},
                  {"Max", std::to_string(std::min<std::uint32_t>(
                              reg::SCPS_SIZE_MASK, static_cast<std::uint32_t>(options.network.mtu)))}});
    x += maskedIntReg("GevSCPSDoNotFragmentReg", reg::SCPS0, 1, 1, kRW);
    x += boolean("GevSCPSDoNotFragment", "GevSCPSDoNotFragmentReg");
    x += maskedIntReg("GevSCPSFireTestPacketReg", reg::SCPS0, 0, 0, {"RW", 4, true});
    x += boolean("GevSCPSFireTestPacket", "GevSCPSFireTestPacketReg");
    x += intReg("GevSCPDReg", reg::SCPD0, kRW);
    x += integer("GevSCPD", "GevSCPDReg");
    x += intReg("GevHeartbeatTimeoutReg", reg::HEARTBEAT_TIMEOUT, kRW);
    x += integer("GevHeartbeatTimeout", "GevHeartbeatTimeoutReg",
                 {{"Min", std::to_string(reg::HEARTBEAT_MIN_MS)}, {"Max", "4294967295"}, {"Unit", "ms"}});
    x += intReg("GevTimestampTickFrequencyReg", reg::TICK_FREQUENCY_HIGH, kRO64);
    x += integer("GevTimestampTickFrequency", "GevTimestampTickFrequencyReg", {{"Unit", "Hz"}});
    x += command("GevTimestampControlLatch", "TimestampControlReg", reg::TIMESTAMP_LATCH);
    x += command("GevTimestampControlReset", "TimestampControlReg", reg::TIMESTAMP_RESET);
    x += integer("GevTimestampValue", "TimestampLatchValueReg");

    // Ours, from 0xA000 up.
    x += intReg("OrvynDeviceIdReg", reg::DEVICE_ID);
    x += intReg("OrvynCameraIdReg", reg::CAMERA_ID, kRW);
    x += intReg("OrvynMulticastSupportReg", reg::MULTICAST_SUPPORT);
    x += intReg("OrvynMulticastEnabledReg", reg::MULTICAST_ENABLED, kRW);
    x += intReg("OrvynMulticastAddressReg", reg::MULTICAST_IP, kRW);
    x += integer("OrvynDeviceId", "OrvynDeviceIdReg");
    x += integer("OrvynCameraId", "OrvynCameraIdReg", {{"Min", "1"}, {"Max", "254"}});
    x += integer("OrvynMulticastSupport", "OrvynMulticastSupportReg");
    x += integer("OrvynMulticastEnabled", "OrvynMulticastEnabledReg", {{"Min", "0"}, {"Max", "1"}});
    x += integer("OrvynMulticastAddress", "OrvynMulticastAddressReg", {kIpv4});
    // Firmware upload: the image is written into its region, then applied (the camera checks it and
    // reboots). Version and state change with an upload, so they are read afresh every time.
    x += intReg("OrvynFirmwareVersionReg", reg::FIRMWARE_VERSION, kVolatile);
    x += intReg("OrvynFirmwareStateReg", reg::FIRMWARE_STATE, kVolatile);
    x += intReg("OrvynFirmwareUploadMsReg", reg::FIRMWARE_UPLOAD_MS, kVolatile);
    x += intReg("OrvynFirmwareApplyReg", reg::FIRMWARE_APPLY, kWO);
    x += integer("OrvynFirmwareVersion", "OrvynFirmwareVersionReg");
    x += integer("OrvynFirmwareState", "OrvynFirmwareStateReg");
    x += integer("OrvynFirmwareUploadMs", "OrvynFirmwareUploadMsReg", {{"Unit", "ms"}});
    x +=
        registerBlock("OrvynFirmwareImage", reg::FIRMWARE_REGION, reg::FIRMWARE_REGION_SIZE, {"WO", 4, true});
    x += command("OrvynFirmwareApply", "OrvynFirmwareApplyReg", reg::FIRMWARE_APPLY_KEY);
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
