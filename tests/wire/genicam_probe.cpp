// Reads a camera's GenICam description over GVCP and answers features through the node map, for the
// tests against cameras we did not write. Prints one "name = value" line per feature asked for.
// Usage: orvyn-genicam-probe CAMERA_IP [FEATURE | FEATURE=VALUE | --sensor]...   (a set takes control first)
// --sensor prints what the library takes of the camera: size, pixel format, payload size.
// Or: orvyn-genicam-probe CAMERA_IP --live N   opens the camera as the library's open does (control,
// description, image, packet size), runs live capture until N complete frames came in RGB, stops it, and
// prints what it saw.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>

#include "genicam/node_map.h"
#include "lib/camera_description.h"
#include "lib/camera_features.h"
#include "lib/controller_camera.h"
#include "lib/gvcp_client.h"
#include "lib/gvcp_register_port.h"
#include "lib/interface_selection.h"
#include "lib/settings.h"
#include "protocol/registers.h"

using namespace orvyn;

namespace {

// Live capture through the library's own controller, on a camera found at `ip` (no discovery).
int live(const camera::Settings &settings, std::uint32_t ip, int wanted) {
    using camera::Outcome;
    const net::Endpoint endpoint{ip, settings.gvcpPort};
    // Picks, among this host's interfaces, the one toward the camera; its address is what the
    // control connection is made with below.
    auto local = camera::interfaceToward(ip, settings.localInterfaces());
    if (!local) {
        std::fprintf(stderr, "no interface toward the camera\n");
        return 1;
    }
    // Filled by hand from the given address, in place of a discovery result, because the open
    // takes this record.
    camera::DiscoveredCamera found;
    found.endpoint = endpoint;
    found.local = *local;
    found.client = camera::GvcpClient::connect(settings, endpoint, local->address);
    if (!found.client) {
        std::fprintf(stderr, "no control socket\n");
        return 1;
    }
    // Control must be held before the open, which receives the privilege together with the camera
    // record. Both are moved into that call, so neither may be used after it.
    camera::ControlPrivilege control(*found.client);
    if (auto r = control.take(); !r) {
        std::printf("control ! status %d\n", camera::toApiStatus(camera::outcomeOf(r)));
        return 3;
    }
    std::shared_ptr<camera::ControllerCamera> cam;
    // The camera comes back through the last argument; cam is used only after the outcome was Ok.
    if (auto o = camera::openControllerCamera(settings, std::move(found), std::move(control), cam);
        o != Outcome::Ok) {
        std::printf("open ! status %d\n", camera::toApiStatus(o));
        return 3;
    }
    const SensorInfo sensor = cam->sensorInfo();
    std::printf("open = %u x %u format 0x%08X\n", sensor.maxWidth, sensor.maxHeight, sensor.pixelFormat);
    char *memory = nullptr;
    int id = 0;
    const int w = static_cast<int>(sensor.maxWidth), h = static_cast<int>(sensor.maxHeight);
    // The steps run left to right and stop at the first that fails, so memory is activated only
    // once it was allocated. 24 bits a pixel match the three bytes a pixel read in the loop below.
    if (cam->allocateBuffer(w, h, 24, memory, id) != Outcome::Ok ||
        cam->activateBuffer(memory, id) != Outcome::Ok ||
        cam->setColorMode(COLOR_MODE_RGB24) != Outcome::Ok) {
        std::printf("memory ! not given\n");
        return 3;
    }
    if (auto o = cam->startLive(settings); o != Outcome::Ok) {
        std::printf("live ! status %d\n", camera::toApiStatus(o));
        return 3;
    }
    std::set<std::uint64_t> frames;
    // Both flags gather over all counted frames: gray holds until one pixel has unequal channels,
    // varied turns true at the first pixel that differs from its frame's first. With no frame at
    // all they stay "yes" and "no".
    bool gray = true, varied = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (static_cast<int>(frames.size()) < wanted && std::chrono::steady_clock::now() < until) {
        char *current = nullptr;
        if (cam->currentBuffer(current) == Outcome::Ok && current) {
            const camera::FrameView f = cam->copiedFrame();
            // An incomplete frame is not inserted, and one whose sequence is in the set already is
            // not examined again.
            if (f.complete && frames.insert(f.sequence).second) {
                const auto *p = reinterpret_cast<const std::uint8_t *>(current);
                for (std::size_t i = 0; i < std::size_t(w) * h; ++i) {
                    if (p[3 * i] != p[3 * i + 1] || p[3 * i] != p[3 * i + 2]) gray = false;
                    // Compares first channels within one frame only. Two flat frames, one of level
                    // 10 and one of level 200, therefore still leave varied at "no".
                    if (p[3 * i] != p[0]) varied = true;
                }
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::printf("frames = %zu complete\n", frames.size());
    // These two lines are for the reader of the output; they do not affect the exit code.
    std::printf("gray = %s\nvaried = %s\n", gray ? "yes" : "no", varied ? "yes" : "no");
    const Outcome stopped = cam->stopLive();
    std::printf("stop = status %d\n", camera::toApiStatus(stopped));
    // Success needs both enough frames and a stop that went well: 5 wanted and 4 seen gives 3, and
    // so does 5 seen with a failed stop.
    return static_cast<int>(frames.size()) >= wanted && stopped == Outcome::Ok ? 0 : 3;
}

}  // namespace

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
    // Recognised only directly after the address, and handled before any connection is made here,
    // since live makes its own. Without a number it waits for 5 frames.
    if (argc >= 3 && std::string(argv[2]) == "--live")
        return live(settings, *ip, argc >= 4 ? std::atoi(argv[3]) : 5);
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
    // The map is moved into features, so from here on it is reached only through nodes, a
    // reference that features must outlive. The register port is built on *gvcp, which is declared
    // earlier and so destroyed later.
    camera::CameraFeatures features(std::move(*map), std::make_unique<camera::GvcpRegisterPort>(*gvcp));
    genicam::NodeMap &nodes = features.nodeMap();
    std::printf("nodes = %zu\n", nodes.nodeNames().size());
    int failures = 0;
    bool controlling = false;
    // Arguments are worked off in order, so a feature set by one is already changed for those
    // after it. A feature that fails is counted and the rest still run.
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
        // Splits at the first "=", so a value may contain further ones: "Width=640" gives "Width"
        // and "640". Without "=", find returns npos and substr yields the whole argument as the
        // name.
        const auto eq = arg.find('=');
        const std::string name = arg.substr(0, eq);
        if (eq != std::string::npos) {
            // Control is taken just before the first set and once only, since the flag skips the
            // write afterwards; a run that only reads never asks for it. A refusal ends the run,
            // unlike a feature that fails.
            if (!controlling && !gvcp->writeRegister(protocol::reg::CCP, 2)) {
                std::fprintf(stderr, "control: the camera did not grant it\n");
                return 1;
            }
            controlling = true;
            if (auto s = nodes.setFromText(name, arg.substr(eq + 1)); !s) {
                std::printf("%s ! %s\n", name.c_str(), s.error().message.c_str());
                ++failures;
                continue;
            }
        }
        // Reached after a successful set as well, so the line printed shows the value read back
        // from the node map, not the text that was asked for.
        auto v = nodes.valueText(name);
        if (v)
            std::printf("%s = %s\n", name.c_str(), v->c_str());
        else
            std::printf("%s ! %s\n", name.c_str(), v.error().message.c_str()), ++failures;
    }
    // Gives control back only if this run took it. The result is dropped, so a failure here does
    // not change the exit code.
    if (controlling) (void)gvcp->writeRegister(protocol::reg::CCP, 0);
    // The count itself is not returned: POSIX keeps only the low 8 bits of an exit status, and 256
    // failures would read as 0.
    return failures ? 3 : 0;
}
