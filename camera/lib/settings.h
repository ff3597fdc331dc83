// The library's settings, read once from the environment: where it talks and how long it waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/interface_selection.h"
#include "lib/receive_path.h"
#include "net/ipv4.h"

namespace orvyn::camera {

struct Settings {
    InterfaceSelection interfaces = InterfaceSelection::loopback();  // ORVYN_INTERFACE
    std::uint16_t gvcpPort = 3956;                                   // ORVYN_GVCP_PORT
    std::string stateDir;                    // ORVYN_STATE_DIR (empty: the registry's default)
    std::string runtimeDir;                  // XDG_RUNTIME_DIR, where that default lies
    std::chrono::milliseconds timeout{200};  // ORVYN_TIMEOUT_MS: one try of a control command
    int tries = 3;                           // control commands are sent at most this often
    // ORVYN_STREAM_PORT: the stream port a controller asks its camera for on every Start Live (the
    // next free one when it is taken here), so receivers that listen already carry on.
    std::uint16_t streamPort = 20200;
    // ORVYN_STREAM_WAIT_MS: how long opening a virtual device waits for a leader of its stream.
    std::chrono::milliseconds streamWait{2000};
    // ORVYN_PACKET_SIZE: the SCPS packet size a controller writes; unset, it finds the largest that
    // reaches it whole.
    std::optional<std::uint32_t> packetSize;
    // Where cameras' GenICam descriptions are cached: $XDG_CACHE_HOME/orvyn, else ~/.cache/orvyn (empty
    // when neither is set: nothing is cached).
    std::string cacheDir;
    // ORVYN_RECEIVE: auto, ring or socket (see ReceivePath).
    ReceivePath receivePath = ReceivePath::Auto;

    // The host's interfaces `interfaces` names, as they are now.
    std::vector<net::InterfaceAddress> localInterfaces() const;

    // How long discovery listens for a camera before reporting none.
    std::chrono::milliseconds discoveryWindow() const { return timeout; }

    static Settings fromEnvironment();
};

// The library writes addresses with the one IPv4 module.
using net::formatIpv4;
using net::parseIpv4;

}  // namespace orvyn::camera
