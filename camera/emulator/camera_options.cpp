// orvyn-camera's options, parsed with CLI11.
#include "emulator/camera_options.h"

#include <CLI/CLI.hpp>

#include "protocol/pixel_format.h"

#include <ostream>
#include <sstream>
#include <vector>

namespace orvyn::emulator {

// Splits the text at its colons and picks the form by the keyword and the number of parts. For
// example "random:0.05:7" gives Random with fraction 0.05 and seed 7, while "random:0.05" keeps
// the default seed 1. nullopt means the text fits no form or a number is out of range.
std::optional<LossSpec> parseLossSpec(const std::string &text) {
    LossSpec spec;
    if (text.empty() || text == "none") return spec;
    std::vector<std::string> parts;
    std::stringstream ss(text);
    for (std::string part; std::getline(ss, part, ':');) parts.push_back(part);
    try {
        std::size_t used = 0;
        if (parts.size() == 2 && parts[0] == "every") {
            unsigned long n = std::stoul(parts[1], &used);
            // stoul stops at the first character that isn't a digit, so `used` must reach the end
            // or "every:10x" would pass as 10. The upper bound keeps the cast to 32 bits lossless.
            if (used != parts[1].size() || n < 1 || n > 0xFFFFFFFFul) return std::nullopt;
            spec.kind = LossSpec::Kind::EveryNth;
            spec.every = static_cast<std::uint32_t>(n);
            return spec;
        }
        if ((parts.size() == 2 || parts.size() == 3) && parts[0] == "random") {
            double f = std::stod(parts[1], &used);
            // Written as a negated range so that NaN, which stod accepts and which fails both
            // comparisons, is refused as well.
            if (used != parts[1].size() || !(f >= 0.0 && f <= 1.0)) return std::nullopt;
            spec.kind = LossSpec::Kind::Random;
            spec.fraction = f;
            if (parts.size() == 3) {
                unsigned long seed = std::stoul(parts[2], &used);
                if (used != parts[2].size() || seed > 0xFFFFFFFFul) return std::nullopt;
                spec.seed = static_cast<std::uint32_t>(seed);
            }
            return spec;
        }
    } catch (const std::exception &) {
        // stoul and stod throw when no number starts the text or it doesn't fit the type, so
        // "every:x" ends here and becomes an ordinary refusal.
        return std::nullopt;
    }
    return std::nullopt;
}

namespace {

// A CLI11 validator for dotted-quad addresses.
const CLI::Validator kIpv4 = CLI::Validator(
    [](std::string &s) { return parseIpv4(s) ? std::string() : "not an IPv4 address A.B.C.D: " + s; },
    "A.B.C.D");

const CLI::Validator kMulticastIpv4 = CLI::Validator(
    [](std::string &s) {
        auto a = parseIpv4(s);
        // CLI11 takes an empty string as success and any other text as the error message to show.
        return a && isMulticastGroup(*a) ? std::string()
                                         : "not a multicast group 224.0.0.1..239.255.255.255: " + s;
    },
    "A.B.C.D");

}  // namespace

// Numbers, flags and the state path are bound straight to the fields of `o`; addresses, names and
// on/off words land in local strings, which the validators check during the parse and the code
// after it converts. Both ways out set exitCode.
std::optional<CameraOptions> parseCameraOptions(int argc, const char *const *argv, std::ostream &out,
                                                std::ostream &err, int &exitCode) {
    CameraOptions o;
    // The texts set here replace CameraOptions' own defaults, since they are converted into the
    // fields even when the option is absent. The checks run on values from the command line, so a
    // changed default must be one its converter accepts.
    std::string ip = "127.0.0.1", persistentIp, multicast = "off", multicastIp = "239.255.10.1",
                loss = "none", segmentation = "off";

    CLI::App app{"orvyn-camera: an emulated GigE Vision network camera", "orvyn-camera"};
    app.set_version_flag("--version", "orvyn-camera " ORVYN_VERSION, "Print the version and exit");
    app.add_option("--ip", ip, "address the camera serves: one of this host's interfaces, or any 127.x.y.z")
        ->check(kIpv4)
        ->capture_default_str();
    app.add_option("--gvcp-port", o.gvcpPort, "UDP control port")
        ->capture_default_str()
        ->check(CLI::Range(1, 65535));
    // Programs pass the device ID OR-ed with 0x8000, so a larger one would name another camera.
    app.add_option("--device-id", o.deviceId, "device ID programs open the camera by (1..32767)")
        ->capture_default_str()
        ->check(CLI::Range(1, 32767));
    auto *cameraId = app.add_option("--camera-id", o.cameraId, "camera ID (1..254)")
                         ->capture_default_str()
                         ->check(CLI::Range(1, 254));
    // The | accepts a value that passes either validator: an address or the word none.
    auto *persistent =
        app.add_option("--persistent-ip", persistentIp, "persistent IP address, or none (default: --ip)")
            ->check(kIpv4 | CLI::IsMember({"none"}));
    auto *mcMode = app.add_option("--multicast", multicast, "multicast mode")
                       ->check(CLI::IsMember({"on", "off"}))
                       ->capture_default_str();
    auto *mcIp = app.add_option("--multicast-ip", multicastIp, "multicast group address (224..239.x.x.x)")
                     ->check(kMulticastIpv4)
                     ->capture_default_str();
    app.add_option("--multicast-support", o.multicastSupport,
                   "multicast support flags (bit 0 send, bit 1 config)")
        ->capture_default_str();
    std::string pixelFormat = "RGB8";
    std::string formatNames;
    for (const auto &f : protocol::knownPixelFormats())
        formatNames += (formatNames.empty() ? "" : ", ") + std::string(f.name);
    app.add_option("--pixel-format", pixelFormat, "pixel format of the stream: " + formatNames)
        ->capture_default_str()
        ->check([](const std::string &name) {
            return protocol::pixelFormatByName(name) ? std::string() : "unknown pixel format " + name;
        });
    app.add_option("--width", o.width, "sensor width in pixels")
        ->capture_default_str()
        ->check(CLI::Range(1, 16384));
    app.add_option("--height", o.height, "sensor height in pixels")
        ->capture_default_str()
        ->check(CLI::Range(1, 16384));
    app.add_option("--fps", o.fps, "frames per second while streaming")
        ->capture_default_str()
        ->check(CLI::Range(1, 1000));
    // No default is captured for the help text, because the size used without the option is
    // settled later by fitToNetwork.
    auto *packetSize = app.add_option("--packet-size", o.packetSize,
                                      "GVSP packet size in bytes, headers included (default: 8192 or the "
                                      "MTU, the smaller)")
                           ->check(CLI::Range(220, 65535));
    app.add_option("--mtu", o.mtu,
                   "largest IP datagram the camera sends whole, test packets included (default: its "
                   "interface's MTU, which also bounds it)")
        ->check(CLI::Range(576, 65535));
    app.add_option("--state", o.statePath, "file the persistent settings are kept in");
    app.add_flag("--firmware-outdated", o.firmwareOutdated,
                 "start with an old firmware that needs an upload");
    app.add_option("--upload-ms", o.uploadMs, "how long the reboot after a firmware upload takes, ms")
        ->capture_default_str()
        ->check(CLI::Range(0, 600000));
    app.add_option("--loss", loss, "stream fault injection: none, random:FRACTION[:SEED] or every:N")
        ->capture_default_str()
        ->check(CLI::Validator(
            [](std::string &s) { return parseLossSpec(s) ? std::string() : "bad loss spec: " + s; }, "SPEC"));
    app.add_option("--heartbeat-ms", o.heartbeatMs, "heartbeat timeout, ms")
        ->capture_default_str()
        ->check(CLI::Range(static_cast<std::uint32_t>(500), static_cast<std::uint32_t>(600000)));

    app.add_option("--segmentation", segmentation,
                   "send runs of stream packets of one size as one UDP GSO message each (on loopback "
                   "captures and nftables then see runs, not datagrams)")
        ->check(CLI::IsMember({"on", "off"}))
        ->capture_default_str();

    app.add_option("--link-mbps", o.linkMbps,
                   "send the stream no faster than a link of N Mbit/s carries it (Ethernet framing "
                   "counted), as the camera's own NIC would; 0 = unpaced")
        ->capture_default_str()
        ->check(CLI::Range(0, 100000));

    // CLI11 also reports --help and --version by throwing a ParseError; app.exit gives 0 for those
    // two and a nonzero code for real errors.
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        exitCode = app.exit(e, out, err);
        return std::nullopt;
    }
    // The dereferences below rely on the validators having run the same parsers on the given text;
    // loosening a check there would leave an empty optional here.
    o.ip = *parseIpv4(ip);
    o.pixelFormat = protocol::pixelFormatByName(pixelFormat)->code;
    // count() is nonzero only when the option was on the command line, so a given value equal to
    // the default still counts as given.
    o.cameraIdGiven = cameraId->count() > 0;
    o.packetSizeGiven = packetSize->count() > 0;
    o.persistentIpGiven = persistent->count() > 0;
    o.persistentIp = !o.persistentIpGiven ? o.ip : (persistentIp == "none" ? 0 : *parseIpv4(persistentIp));
    o.multicastGiven = mcMode->count() > 0;
    o.multicast = multicast == "on";
    o.multicastIpGiven = mcIp->count() > 0;
    o.multicastIp = *parseIpv4(multicastIp);
    o.loss = *parseLossSpec(loss);
    o.segmentation = segmentation == "on";
    exitCode = 0;
    return o;
}

// The MTU is bounded first, because the packet size is then cut to the result. With an interface
// MTU of 1500, --mtu 1400 gives 1400 and the default packet size 8192 becomes 1400; --mtu 9000
// leaves 1500, as the option can only lower it.
void fitToNetwork(CameraOptions &o, const net::InterfaceAddress &network) {
    o.network = network;
    if (o.mtu != 0) o.network.mtu = std::min<int>(network.mtu, static_cast<int>(o.mtu));
    if (!o.packetSizeGiven)
        o.packetSize = std::min<std::uint32_t>(o.packetSize, static_cast<std::uint32_t>(o.network.mtu));
}

}  // namespace orvyn::emulator
