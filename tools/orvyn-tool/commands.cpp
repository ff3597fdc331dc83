// Camera and local-system subcommands: each is a few camera API calls and their text.
#include "commands.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <memory>
#include <optional>

#include "address_text.h"
#include "device_id.h"
#include "json_text.h"
#include "net/mac_address.h"
#include "png_file.h"
#include "protocol/pixel_format.h"
#include "tool_failure.h"
#include "virtual_device_record.h"

namespace orvyn::tools {
namespace {

// Keys in the order they are written, so text and JSON read in the same order.
using json = nlohmann::ordered_json;

std::string deviceName(std::uint32_t deviceId) {
    return "device ID " + std::to_string(deviceId);
}

// What a camera says of its multicast: support flags, mode and group, each read on its own.
struct MulticastState {
    // An empty field means that its own read failed, which is kept apart from a value of 0.
    std::optional<int> support;
    std::optional<int> enabled;
    std::optional<std::string> group;

    // Both bits are needed: a camera that reports sending but not configuration counts as
    // unsupported.
    bool supported() const {
        const int both = MULTICAST_SUPPORT_SEND | MULTICAST_SUPPORT_CONFIG;
        return support && (*support & both) == both;
    }
    // The support flags are judged first, so a camera without full support reads as unsupported
    // even if it answered the enabled query. A question mark stands for a read that failed.
    std::string mode() const {
        if (!support) return "?";
        if (!supported()) return "unsupported";
        return !enabled ? "?" : (*enabled != 0 ? "on" : "off");
    }
};

// A failed read leaves its field empty instead of throwing, so one setting that cannot be read
// neither hides the others nor stops a listing. The shared value is used only after a successful
// call, so nothing left from the read before it can slip in.
MulticastState readMulticast(std::uint32_t selector) {
    MulticastState m;
    int value = 0;
    if (cameraMulticastControl(selector, MC_GET_MULTICAST_SUPPORT, &value, sizeof value) == STATUS_SUCCESS)
        m.support = value;
    if (cameraMulticastControl(selector, MC_GET_MULTICAST_ENABLED, &value, sizeof value) == STATUS_SUCCESS)
        m.enabled = value;
    std::uint8_t group[4] = {};
    if (cameraMulticastControl(selector, MC_GET_MULTICAST_IP, group, sizeof group) == STATUS_SUCCESS)
        m.group = ipv4Text(group);
    return m;
}

// An address of four zero bytes means that nothing is stored; showInfo() uses the same rule for
// the persistent subnet mask.
std::string persistentText(const std::uint8_t (&ip)[4]) {
    return ip[0] == 0 && ip[1] == 0 && ip[2] == 0 && ip[3] == 0 ? std::string("none") : ipv4Text(ip);
}

// Taking the array by reference fixes its length at 6 bytes at compile time, which the copy relies
// on.
std::string macText(const std::uint8_t (&mac)[6]) {
    net::MacAddress m;
    std::copy_n(mac, m.size(), m.begin());
    return net::formatMac(m);
}

// The library writes NUL-terminated strings; a record from elsewhere may fill the field to the end.
template <std::size_t N>
std::string fieldText(const char (&field)[N]) {
    // Without a NUL the search stops at field + N, so a full field gives all N characters and the
    // read never passes its end.
    return std::string(field, std::find(field, field + N, '\0'));
}

// listCameras() builds its text table by reading these rows back by key and type, so a renamed key
// or a changed value type has to be changed there as well.
json listEntry(const DeviceInfo &d, const MulticastState &m) {
    return {{"deviceId", d.deviceId},
            {"cameraId", d.cameraId},
            {"manufacturer", fieldText(d.manufacturerName)},
            {"model", fieldText(d.modelName)},
            {"serial", fieldText(d.serialNumber)},
            {"mac", macText(d.mac)},
            {"ip", ipv4Text(d.currentIp)},
            {"gvcpPort", d.gvcpPort},
            {"persistentIp", persistentText(d.persistentIp)},
            {"multicast", m.mode()},
            {"group", m.group.value_or("?")},
            {"controlled", (d.flags & DEVICE_FLAG_CONTROLLED) != 0}};
}

// A number outside the known modes gives a question mark; callers print the number beside the
// name, so it is still visible.
const char *errorHandlingName(std::int32_t mode) {
    switch (mode) {
        case ERROR_HANDLING_REFUSE_INCOMPLETE:
            return "refuse-incomplete";
        case ERROR_HANDLING_IGNORE_ERRORS:
            return "ignore-errors";
        case ERROR_HANDLING_MERGE_ON_COMPLETE:
            return "merge-on-complete";
        case ERROR_HANDLING_MERGE_ON_NEW:
            return "merge-on-new";
        default:
            return "?";
    }
}

std::unique_ptr<DeviceList> listDevices() {
    auto list = std::make_unique<DeviceList>();
    // The size passed is that of the structure, not of the pointer that holds it.
    check(cameraDeviceQuery(0, DEVICE_QUERY_LIST, list.get(), sizeof *list), "cannot list the cameras");
    return list;
}

// How many of the cameras that answered the list holds.
std::uint32_t shownCount(const DeviceList &list) {
    // The count can exceed what the array holds, so loops over the devices have to stop here and
    // not at list.count. With three more answers than the capacity, this returns the capacity and
    // listCameras() reports the other three.
    return std::min<std::uint32_t>(list.count, DEVICE_LIST_CAPACITY);
}

std::string endpointText(const DeviceInfo &d) {
    return ipv4Text(d.currentIp) + ":" + std::to_string(d.gvcpPort);
}

// A selector that reaches camera `d` alone: its device ID, or, when another camera shares that, its
// camera ID if that is its own; nothing when the library cannot tell the two apart.
std::optional<std::uint32_t> selectorReaching(const DeviceList &list, const DeviceInfo &d) {
    // Camera d comes from the same list and so counts itself: a total of 1 means that nobody
    // shares the ID.
    std::uint32_t sameDevice = 0, sameCamera = 0;
    for (std::uint32_t i = 0; i < shownCount(list); ++i) {
        sameDevice += list.devices[i].deviceId == d.deviceId;
        sameCamera += list.devices[i].cameraId == d.cameraId;
    }
    if (sameDevice <= 1) return d.deviceId | SELECT_BY_DEVICE_ID;
    // The camera ID is passed without the flag, so it has to stay below SELECT_BY_DEVICE_ID, or it
    // would read as a selection by device ID. An ID of 0 names no single camera and is passed
    // over.
    if (sameCamera <= 1 && d.cameraId != 0 && d.cameraId < SELECT_BY_DEVICE_ID) return d.cameraId;
    return std::nullopt;
}

// A warning on `err` for each device ID that more than one camera in `list` answers for (only for
// `deviceId` when it is not 0).
void warnSharedDeviceIds(std::ostream &err, const DeviceList &list, std::uint32_t deviceId = 0) {
    // Each group of cameras that share an ID is reported once, by its first member. If entries 0,
    // 2 and 5 share an ID, entry 0 names itself and the other two, while entries 2 and 5 find an
    // earlier match and stay silent.
    for (std::uint32_t i = 0; i < shownCount(list); ++i) {
        const std::uint32_t id = list.devices[i].deviceId;
        if (deviceId != 0 && id != deviceId) continue;
        bool first = true;
        std::string others;
        for (std::uint32_t j = 0; j < shownCount(list); ++j) {
            if (list.devices[j].deviceId != id) continue;
            if (j < i) first = false;
            if (j != i) others += " and " + endpointText(list.devices[j]);
        }
        // An empty list of others means that the ID is unique, which needs no warning.
        if (!first || others.empty()) continue;
        err << "orvyn-tool: warning: " << deviceName(id) << " answers from " << endpointText(list.devices[i])
            << others << "; a program that opens " << deviceName(id)
            << " reaches whichever answers first. Give each camera a device ID of its own.\n";
    }
}

// The image's size and pixel format (by its name) as the camera's features give them; nulls, and a
// warning saying why, when they cannot be read.
struct ImageFormat {
    // A json value starts out as null, so a field that is never filled prints as null.
    json width, height, pixelFormat;
};

// Warnings go to the error stream, which keeps the JSON that showInfo() writes to its own stream
// parseable.
ImageFormat readImageFormat(std::uint32_t deviceId) {
    try {
        // One query asks for all three features, one name a line. The answer is an array whose
        // entries carry a name and either a value or an error.
        const auto answer = json::parse(queryFeatures(
            deviceId, FEATURE_QUERY_GET, "Width\nHeight\nPixelFormat", "cannot read the image format"));
        ImageFormat f;
        for (const auto &entry : answer) {
            const std::string name = entry.value("name", std::string());
            if (!entry.contains("value")) {
                // One feature that cannot be read costs only its own field; the loop goes on with
                // the others.
                std::cerr << "orvyn-tool: warning: cannot read " << name << " of " << deviceName(deviceId)
                          << ": " << entry.value("error", std::string("?")) << "\n";
                continue;
            }
            const std::string value = entry["value"].get<std::string>();
            // Values arrive as text. The format's name stays text, while a size such as "1920" is
            // parsed so that it is written as the number 1920. The third argument keeps the parser
            // from throwing on malformed text.
            if (name == "PixelFormat")
                f.pixelFormat = value;
            else
                (name == "Width" ? f.width : f.height) = json::parse(value, nullptr, false, true);
        }
        return f;
    } catch (const Failure &failure) {
        // When the query as a whole fails, the size and format are all null and the caller still
        // prints the rest of what it knows.
        std::cerr << "orvyn-tool: warning: " << failure.what() << "\n";
        return {};
    }
}

}  // namespace

void listCameras(std::ostream &out, bool asJson) {
    const auto list = listDevices();
    json rows = json::array();
    for (std::uint32_t i = 0; i < shownCount(*list); ++i) {
        const DeviceInfo &d = list->devices[i];
        const auto selector = selectorReaching(*list, d);
        // A camera that no selector reaches alone gets an empty state, shown as question marks,
        // rather than the settings of another camera that happened to answer first.
        rows.push_back(listEntry(d, selector ? readMulticast(*selector) : MulticastState{}));
    }
    // Written before the output form is chosen, so both the JSON and the table come with the
    // warning.
    warnSharedDeviceIds(std::cerr, *list);
    if (asJson) {
        out << jsonText(rows) << "\n";
        return;
    }
    // Only the text form has this sentence; as JSON, no cameras is an empty array.
    if (rows.empty()) {
        out << "no camera answered discovery\n";
        return;
    }
    // A name longer than its column still ends with a space before the next.
    const auto cell = [&out](const std::string &text, std::size_t width) {
        // For a width of 10, a text of 4 characters is followed by 6 spaces, and one of 10 or 13
        // by a single space. A plain setw would add nothing once the text fills the column.
        out << text << std::string(text.size() < width ? width - text.size() : 1, ' ');
    };
    // The left alignment stays set on the stream and the rows below depend on it, whereas each
    // setw holds only for the next item. The widths here and in the rows have to change together.
    out << std::left << std::setw(10) << "DEVICE ID" << std::setw(10) << "CAMERA ID" << std::setw(10)
        << "MAKER" << std::setw(27) << "MODEL" << std::setw(14) << "SERIAL" << std::setw(22) << "IP"
        << std::setw(16) << "PERSISTENT IP" << std::setw(12) << "MULTICAST" << std::setw(16) << "GROUP"
        << "CONTROLLED\n";
    for (const auto &r : rows) {
        const std::string ip =
            r["ip"].get<std::string>() + ":" + std::to_string(r["gvcpPort"].get<unsigned>());
        out << std::setw(10) << r["deviceId"].get<unsigned>() << std::setw(10)
            << r["cameraId"].get<unsigned>();
        cell(r["manufacturer"].get<std::string>(), 10);
        cell(r["model"].get<std::string>(), 27);
        cell(r["serial"].get<std::string>(), 14);
        out << std::setw(22) << ip << std::setw(16) << r["persistentIp"].get<std::string>() << std::setw(12)
            << r["multicast"].get<std::string>() << std::setw(16) << r["group"].get<std::string>()
            << (r["controlled"].get<bool>() ? "yes" : "no") << "\n";
    }
    if (list->count > shownCount(*list))
        out << (list->count - shownCount(*list)) << " more cameras answered than one list holds\n";
}

void showInfo(std::ostream &out, std::uint32_t deviceId, bool asJson) {
    const std::uint32_t selector = deviceSelector(deviceId);
    DeviceInfo d{};
    // This read is the only one the command cannot do without: a failure ends it here, while
    // multicast settings or an image format that cannot be read merely show as unknown.
    check(cameraDeviceQuery(selector, DEVICE_QUERY_GET_INFO, &d, sizeof d),
          "cannot read the device information of " + deviceName(deviceId));
    // With another camera of the same device ID, the multicast settings are read from the camera whose
    // information came back, through a selector that reaches it alone.
    const auto list = listDevices();
    warnSharedDeviceIds(std::cerr, *list, deviceId);
    // Starts as the plain device ID selector and stays so if the camera that answered above is
    // absent from the list, for instance because it missed this second discovery.
    std::optional<std::uint32_t> reaching = selector;
    // The port is compared along with the address, since two cameras with one device ID may also
    // share an address and differ only in port.
    for (std::uint32_t i = 0; i < shownCount(*list); ++i)
        if (list->devices[i].deviceId == deviceId &&
            std::memcmp(list->devices[i].currentIp, d.currentIp, 4) == 0 &&
            list->devices[i].gvcpPort == d.gvcpPort)
            reaching = selectorReaching(*list, list->devices[i]);
    // With no selector that reaches the camera alone, the settings are left unknown instead of
    // being read from the wrong one.
    const MulticastState m = reaching ? readMulticast(*reaching) : MulticastState{};
    const ImageFormat image = readImageFormat(deviceId);
    // The keys keep this order in both forms of output. The firmware version is split into its
    // upper and lower 16 bits, so 0x00020005 reads as 2.5. Multicast support and group are null
    // when unread, unlike in listEntry(), which writes a question mark for the group.
    const json info = {
        {"deviceId", d.deviceId},
        {"cameraId", d.cameraId},
        {"ip", ipv4Text(d.currentIp)},
        {"subnetMask", ipv4Text(d.subnetMask)},
        {"gvcpPort", d.gvcpPort},
        {"mac", macText(d.mac)},
        {"persistentIp", persistentText(d.persistentIp)},
        {"persistentSubnet", persistentText(d.persistentSubnet)},
        {"firmwareVersion",
         std::to_string(d.firmwareVersion >> 16) + "." + std::to_string(d.firmwareVersion & 0xFFFF)},
        {"firmwareOutdated", (d.flags & DEVICE_FLAG_FIRMWARE_OUTDATED) != 0},
        {"controlled", (d.flags & DEVICE_FLAG_CONTROLLED) != 0},
        {"serialNumber", fieldText(d.serialNumber)},
        {"modelName", fieldText(d.modelName)},
        {"manufacturerName", fieldText(d.manufacturerName)},
        {"deviceVersion", fieldText(d.deviceVersion)},
        {"userName", fieldText(d.userName)},
        {"multicastSupport", m.support ? json(*m.support) : json(nullptr)},
        {"multicast", m.mode()},
        {"multicastGroup", m.group ? json(*m.group) : json(nullptr)},
        {"width", image.width},
        {"height", image.height},
        {"pixelFormat", image.pixelFormat},
    };
    if (asJson) {
        out << jsonText(info) << "\n";
        return;
    }
    // Strings are printed as they are, because dump() would put them in quotes; numbers, booleans
    // and nulls go through dump().
    for (const auto &[key, value] : info.items()) {
        out << std::left << std::setw(18) << (key + ":")
            << (value.is_string() ? value.get<std::string>() : value.dump()) << "\n";
    }
}

void setMulticastMode(std::ostream &out, std::uint32_t deviceId, bool on) {
    const std::uint32_t selector = deviceSelector(deviceId);
    // The same variable carries the request out and the answer back, so after the second call it
    // holds what the camera reports.
    int value = on ? 1 : 0;
    check(cameraMulticastControl(selector, MC_SET_MULTICAST_ENABLED, &value, sizeof value),
          "cannot switch multicast " + std::string(on ? "on" : "off") + " on " + deviceName(deviceId));
    check(cameraMulticastControl(selector, MC_GET_MULTICAST_ENABLED, &value, sizeof value),
          "cannot read back the multicast mode of " + deviceName(deviceId));
    // A successful write does not prove that the mode changed, hence the comparison with the value
    // read back. Any non-zero value counts as on, and the message names the opposite of what was
    // asked, as that is the mode still in force.
    if ((value != 0) != on)
        throw Failure("the camera with " + deviceName(deviceId) + " kept multicast " + (on ? "off" : "on"));
    out << "multicast of " << deviceName(deviceId) << ": " << (value != 0 ? "on" : "off") << "\n";
}

void setMulticastGroup(std::ostream &out, std::uint32_t deviceId, const std::string &group) {
    const std::uint32_t selector = deviceSelector(deviceId);
    const auto address = net::parseIpv4(group);
    if (!address) throw Failure("'" + group + "' is not an IPv4 address A.B.C.D");
    if (!net::isMulticastGroup(*address))
        throw Failure(group + " is not a multicast group; it has to lie in 224.0.0.1 to 239.255.255.255");
    std::uint8_t bytes[4];
    net::ipv4ToBytes(*address, bytes);
    check(cameraMulticastControl(selector, MC_SET_MULTICAST_IP, bytes, sizeof bytes),
          "cannot set the multicast group of " + deviceName(deviceId));
    // The group printed is the one read back, not the one asked for. Unlike setMulticastMode(),
    // nothing compares the two, so the printed line is where a difference would show.
    std::uint8_t back[4] = {};
    check(cameraMulticastControl(selector, MC_GET_MULTICAST_IP, back, sizeof back),
          "cannot read back the multicast group of " + deviceName(deviceId));
    out << "multicast group of " << deviceName(deviceId) << ": " << ipv4Text(back) << "\n";
}

void setDeviceId(std::ostream &out, const std::string &camera, std::uint32_t deviceId) {
    // Checked first, so a number out of range fails before any discovery is made.
    if (!isDeviceId(deviceId))
        throw Failure("device ID " + std::to_string(deviceId) + " is out of range 1.." +
                      std::to_string(kMaxDeviceId));
    // A camera by its MAC address, or by the address it answers from.
    std::optional<net::MacAddress> mac = net::parseMac(camera);
    const auto ip = net::parseIpv4(camera);
    // From here on at least one of the two is set, which is what allows ip to be dereferenced
    // below whenever mac is empty.
    if (!mac && !ip)
        throw Failure("'" + camera + "' is neither a MAC address (02:00:00:00:03:e9) nor an IPv4 address");
    const auto list = listDevices();
    std::string name = camera;
    for (std::uint32_t i = 0; i < shownCount(*list); ++i) {
        const DeviceInfo &d = list->devices[i];
        net::MacAddress dmac;
        std::copy_n(d.mac, dmac.size(), dmac.begin());
        // The comparison changes during the loop. Given an IP address, the first camera that
        // answers from it sets mac, and from then on entries are compared by MAC, so a second
        // camera at the same address is not picked up.
        const bool same = mac ? dmac == *mac : net::ipv4FromBytes(d.currentIp) == *ip;
        if (same) {
            mac = dmac;
            name = ipv4Text(d.currentIp) + " (" + net::formatMac(dmac) + ")";
        }
    }
    // Only an IP address can fail here, as it needs a camera that answers to yield its MAC. A MAC
    // address that nobody answers for goes on to the library, which may still know the camera.
    if (!mac) throw Failure("no camera answers from " + camera);
    // A second pass is needed because the MAC may not be known until the first has ended. The
    // camera's own entry is left out by the MAC comparison, so giving it the number it already has
    // is no conflict.
    for (std::uint32_t i = 0; i < shownCount(*list); ++i) {
        const DeviceInfo &d = list->devices[i];
        if (d.deviceId == deviceId && std::memcmp(d.mac, mac->data(), mac->size()) != 0)
            throw Failure(deviceName(deviceId) + " is taken: camera " + ipv4Text(d.currentIp) + " (" +
                          macText(d.mac) + ") answers with it");
    }
    DeviceIdAssignment assignment{};
    std::copy(mac->begin(), mac->end(), assignment.mac);
    assignment.deviceId = deviceId;
    // The selector is 0 because the MAC in the assignment names the camera. The status is kept
    // rather than passed straight to check(), so that the codes with a known cause can each get a
    // message of their own.
    const int status = cameraDeviceQuery(0, DEVICE_QUERY_SET_DEVICE_ID, &assignment, sizeof assignment);
    switch (status) {
        case STATUS_SUCCESS:
            out << "camera " << name << ": " << deviceName(deviceId) << "\n";
            return;
        case STATUS_ALREADY_EXISTS:
            throw Failure(deviceName(deviceId) + " is taken by another camera this host keeps numbers for");
        case STATUS_NOT_SUPPORTED:
            throw Failure("camera " + name + " keeps its own device ID; it is set on the camera itself");
        case STATUS_NO_CAMERA:
            throw Failure("no camera " + name + " answers, and this host knows none");
        case STATUS_STATE_FILE_ERROR:
            throw Failure(
                "the cameras this host keeps device IDs for (cameras.json in the library's state "
                "folder) cannot be read or changed; ORVYN_LOG=registry:error says why",
                status);
        // The remaining codes are left to the general wording of check().
        default:
            check(status, "cannot give camera " + name + " " + deviceName(deviceId));
    }
}

// Only the exact word on gives 1; any other action except status switches the mode off. With
// status nothing is changed and just the last read runs.
void passiveMode(std::ostream &out, const std::string &action) {
    if (action != "status") {
        // As the client's check box: set, read back, and let the value read back choose init or deinit.
        int mode = action == "on" ? 1 : 0;
        check(cameraMulticastControl(0, MC_SET_PASSIVE_MODE, &mode, sizeof mode),
              "cannot switch the passive multicast mode " + action);
        check(cameraMulticastControl(0, MC_GET_PASSIVE_MODE, &mode, sizeof mode),
              "cannot read back the passive multicast mode");
        check(cameraMulticastControl(0, mode != 0 ? MC_PASSIVE_INIT : MC_PASSIVE_DEINIT, nullptr, 0),
              mode != 0 ? "cannot initialise passive multicast" : "cannot deinitialise passive multicast");
    }
    // Read anew after the initialisation or its reverse, so the line shows the mode in force at
    // the end and not the one requested.
    int mode = 0;
    check(cameraMulticastControl(0, MC_GET_PASSIVE_MODE, &mode, sizeof mode),
          "cannot read the passive multicast mode");
    out << "passive multicast mode: " << (mode != 0 ? "on" : "off") << "\n";
}

void listVirtualDevices(std::ostream &out, bool asJson) {
    auto list = std::make_unique<VirtualDeviceList>();
    check(cameraMulticastControl(0, MC_LIST_VIRTUAL_DEVICES, list.get(), sizeof *list),
          "cannot list the virtual devices");
    json rows = json::array();
    // The count is capped at the array's capacity, as shownCount() does for cameras.
    for (std::uint32_t i = 0; i < std::min<std::uint32_t>(list->count, VIRTUAL_DEVICE_LIST_CAPACITY); ++i) {
        const VirtualDeviceConfig &v = list->devices[i];
        // Both the number and the name of the error handling are kept, so a mode without a name
        // can still be told by its number.
        rows.push_back({{"cameraId", v.cameraId},
                        {"deviceIp", ipv4Text(v.deviceIp)},
                        {"multicastIp", ipv4Text(v.multicastIp)},
                        {"errorHandling", v.errorHandling},
                        {"errorHandlingName", errorHandlingName(v.errorHandling)}});
    }
    if (asJson) {
        out << jsonText(rows) << "\n";
        return;
    }
    if (rows.empty()) {
        out << "no virtual devices\n";
        return;
    }
    out << std::left << std::setw(11) << "CAMERA ID" << std::setw(16) << "DEVICE IP" << std::setw(16)
        << "GROUP"
        << "ERROR HANDLING\n";
    for (const auto &r : rows)
        out << std::setw(11) << r["cameraId"].get<int>() << std::setw(16) << r["deviceIp"].get<std::string>()
            << std::setw(16) << r["multicastIp"].get<std::string>() << r["errorHandling"].get<int>() << " "
            << r["errorHandlingName"].get<std::string>() << "\n";
}

void addVirtualDevice(std::ostream &out, std::uint32_t deviceId, std::int32_t cameraId,
                      std::int32_t errorHandling) {
    // The record is built from the device ID before anything is registered, and the address and
    // group printed below come from this same record.
    VirtualDeviceConfig device = virtualDeviceFor(deviceId, cameraId, errorHandling);
    check(cameraMulticastControl(0, MC_ADD_VIRTUAL_DEVICE, &device, sizeof device),
          "cannot add the virtual device with camera ID " + std::to_string(cameraId));
    out << "virtual device with camera ID " << cameraId << " added: " << ipv4Text(device.deviceIp)
        << " group " << ipv4Text(device.multicastIp) << ", error handling " << errorHandling << " "
        << errorHandlingName(errorHandling) << "\n";
}

void removeVirtualDevice(std::ostream &out, std::int32_t cameraId) {
    // Only the camera ID is filled in to name the device; the other fields stay zero.
    VirtualDeviceConfig device{};
    device.cameraId = cameraId;
    check(cameraMulticastControl(0, MC_REMOVE_VIRTUAL_DEVICE, &device, sizeof device),
          "cannot remove the virtual device with camera ID " + std::to_string(cameraId));
    out << "virtual device with camera ID " << cameraId << " removed\n";
}

void takeSnapshot(std::ostream &out, const StreamSource &source, const std::string &file,
                  double timeoutSeconds) {
    // The stream is opened before the deadline is worked out, so the time that opening takes is
    // not counted against the timeout.
    CameraStream stream(source);
    const auto deadline =
        CameraStream::Clock::now() + std::chrono::duration_cast<CameraStream::Clock::duration>(
                                         std::chrono::duration<double>(timeoutSeconds));
    const auto frame = stream.nextFrame(deadline);
    // An empty result means that the deadline passed without a frame, and no picture is written.
    if (!frame)
        throw Failure("no frame from " + source.describe() + " within " + std::to_string(timeoutSeconds) +
                      " s");
    // A grey camera's frames come as RGB8 with three equal bytes a pixel: written as a grey picture.
    const auto format = protocol::pixelFormatInfo(stream.pixelFormat());
    // A pixel format the table does not know counts as not grey, so the picture is written in
    // colour.
    const bool grey = format && (format->family == protocol::PixelFamily::Mono ||
                                 format->family == protocol::PixelFamily::MonoPacked);
    // A frame with missing parts is written all the same, and the line below marks it as
    // incomplete.
    writePng(file, stream.width(), stream.height(), frame->pixels, grey);
    out << file << ": " << stream.width() << " x " << stream.height() << (grey ? " grey" : "") << ", block "
        << frame->info.blockId << (frame->info.complete ? "" : " (incomplete)") << "\n";
}

}  // namespace orvyn::tools
