// Command-line options of orvyn-camera. Options given explicitly win over the --state file.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

#include "net/interfaces.h"
#include "net/ipv4.h"

namespace orvyn::emulator {

// Fault injection on the stream: drop a random fraction of packets, or every Nth packet.
struct LossSpec {
    enum class Kind { None, Random, EveryNth } kind = Kind::None;
    double fraction = 0.0;    // Random: 0..1
    std::uint32_t seed = 1;   // Random
    std::uint32_t every = 0;  // EveryNth: N >= 1
};

// Parses "none", "random:FRACTION[:SEED]" or "every:N".
std::optional<LossSpec> parseLossSpec(const std::string &text);

struct CameraOptions {
    std::uint32_t ip = 0x7F000001;  // address values have the first octet in the top byte
    std::uint16_t gvcpPort = 3956;
    std::uint32_t deviceId = 1001;
    std::uint32_t cameraId = 1;
    std::uint32_t persistentIp = 0x7F000001;  // 0 = none
    bool multicast = false;
    std::uint32_t multicastIp = 0xEFFF0A01;  // 239.255.10.1
    std::uint32_t multicastSupport = 3;
    std::uint32_t width = 1280;
    std::uint32_t height = 1024;
    std::uint32_t fps = 30;
    std::uint32_t pixelFormat = 0x02180014;  // --pixel-format, a PFNC code (RGB8)
    std::uint32_t packetSize = 8192;
    bool packetSizeGiven = false;  // without --packet-size the camera starts at no more than its MTU
    std::uint32_t mtu = 0;  // --mtu: the largest IP datagram the camera sends whole; 0 = its interface's
    std::string statePath;  // empty: nothing is saved
    bool firmwareOutdated = false;
    std::uint32_t uploadMs = 3000;
    LossSpec loss;
    std::uint32_t heartbeatMs = 3000;
    // Stream packets of one size go out as UDP GSO runs (UDP_SEGMENT) where the socket allows it. Off by
    // default: on loopback and veth the kernel keeps a run one packet up to the receiving sockets, so
    // captures, packet sockets and nftables rules would see runs instead of the stream's datagrams.
    bool segmentation = false;
    // --link-mbps: the stream never leaves faster than a link of this rate carries it, Ethernet framing
    // counted, as the camera's own NIC would send it; 0 = as fast as the host's sockets take it.
    std::uint32_t linkMbps = 0;
    // The interface --ip lies on (its subnet and MTU): loopback until main finds the real one at start.
    net::InterfaceAddress network{"lo", 0x7F000001, 0xFF000000, 65536, true, true};

    // Which of the persistent settings the command line gave.
    bool cameraIdGiven = false;
    bool persistentIpGiven = false;
    bool multicastGiven = false;
    bool multicastIpGiven = false;
};

// Parses argv; on --help or an error prints to `out`/`err` and returns nullopt with `exitCode` set.
// Takes the subnet and MTU of the interface the camera serves (bounded by --mtu), and without
// --packet-size starts at a packet size that interface carries, so a client that keeps it streams; a size
// asked for explicitly is kept, and acquisition refuses it while it exceeds the MTU.
void fitToNetwork(CameraOptions &options, const net::InterfaceAddress &network);

std::optional<CameraOptions> parseCameraOptions(int argc, const char *const *argv, std::ostream &out,
                                                std::ostream &err, int &exitCode);

// The camera reads and writes addresses with the one IPv4 module.
using net::formatIpv4;
using net::isMulticast;
using net::isMulticastGroup;
using net::parseIpv4;

}  // namespace orvyn::emulator
