// Reads a camera's GenICam description over GVCP and answers features through the node map, for the
// tests against cameras we did not write. Prints one "name = value" line per feature asked for.
// Usage: orvyn-genicam-probe CAMERA_IP [FEATURE | FEATURE=VALUE | --sensor]...   (a set takes control first)
// --sensor prints what the library takes of the camera: size, pixel format, payload size.
#include <cstdio>
#include <string>

#include "genicam/node_map.h"
#include "lib/camera_description.h"
#include "lib/camera_features.h"
#include "lib/gvcp_client.h"
#include "lib/gvcp_register_port.h"
#include "lib/settings.h"
#include "protocol/registers.h"

using namespace orvyn;

// Exit codes tell the stages apart: 2 for a missing or malformed address, 1 when the set-up fails
// or control is refused, 3 when at least one requested item failed, 0 otherwise. A failed item
// prints "name ! message" and the loop goes on to the next.
int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: orvyn-genicam-probe CAMERA_IP [FEATURE | FEATURE=VALUE]...\n");
        return 2;
    }
    const auto settings = camera::Settings::fromEnvironment();
    const auto ip = camera::parseIpv4(argv[1]);
    if (!ip) {
        std::fprintf(stderr, "%s is no IPv4 address\n", argv[1]);
        return 2;
    }
    auto gvcp = camera::GvcpClient::connect(settings, net::Endpoint{*ip, settings.gvcpPort}, 0x7F000001);
    if (!gvcp) {
        std::fprintf(stderr, "no control socket\n");
        return 1;
    }
    auto description = camera::readCameraDescription(*gvcp, settings.cacheDir);
    if (!description) {
        std::fprintf(stderr, "description: %s\n", description.error().message.c_str());
        return 1;
    }
    std::printf("url = %s\nfrom cache = %s\n", description->url.c_str(),
                description->fromCache ? "yes" : "no");
    auto map = genicam::NodeMap::load(description->xml);
    if (!map) {
        std::fprintf(stderr, "node map: %s\n", map.error().message.c_str());
        return 1;
    }
    // The map is moved from here on, so later code goes through nodes, which refers to the map
    // that features gives out.
    camera::CameraFeatures features(std::move(*map), std::make_unique<camera::GvcpRegisterPort>(*gvcp));
    genicam::NodeMap &nodes = features.nodeMap();
    std::printf("nodes = %zu\n", nodes.nodeNames().size());
    int failures = 0;
    bool controlling = false;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--sensor") {
            auto s = features.sensor();
            if (s)
                std::printf("sensor = %u x %u format 0x%08X payload %u\n", s->width, s->height,
                            s->pixelFormat, s->payloadSize);
            else
                std::printf("sensor ! %s\n", s.error().message.c_str()), ++failures;
            continue;
        }
        // Only the first '=' splits: "Gain=5" gives the name "Gain" and the value "5". Without
        // one, eq is npos and substr(0, npos) keeps the whole argument as the name.
        const auto eq = arg.find('=');
        const std::string name = arg.substr(0, eq);
        if (eq != std::string::npos) {
            // Control is requested at the first set only; once controlling is true, the write is
            // skipped for later sets.
            if (!controlling && !gvcp->writeRegister(protocol::reg::CCP, 2)) {
                std::fprintf(stderr, "control: the camera did not grant it\n");
                return 1;
            }
            controlling = true;
            // A set that succeeds falls through to the read below, so the line printed is the
            // value read back, not the text given.
            if (auto s = nodes.setFromText(name, arg.substr(eq + 1)); !s) {
                std::printf("%s ! %s\n", name.c_str(), s.error().message.c_str());
                ++failures;
                continue;
            }
        }
        auto v = nodes.valueText(name);
        if (v)
            std::printf("%s = %s\n", name.c_str(), v->c_str());
        else
            std::printf("%s ! %s\n", name.c_str(), v.error().message.c_str()), ++failures;
    }
    // The only return inside the loop happens before control is held, so each run that took
    // control reaches this release. Its result does not change the exit code.
    if (controlling) (void)gvcp->writeRegister(protocol::reg::CCP, 0);
    return failures ? 3 : 0;
}
