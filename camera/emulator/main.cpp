// orvyn-camera: one process is one emulated network camera, served until SIGINT or SIGTERM.
#include <signal.h>
#include <sys/signalfd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "emulator/camera_options.h"
#include "emulator/emulated_camera.h"
#include "emulator/gvcp_server.h"
#include "emulator/persistent_state.h"
#include "emulator/stream_sender.h"
#include "emulator/test_packet_sender.h"
#include "net/interfaces.h"
#include "protocol/gvcp_firmware.h"
#include "sys/unique_fd.h"

using namespace orvyn::emulator;

// Builds one camera from the command line, the host's interfaces and the optional state file, then
// serves it on this thread. Options are parsed and fitted to the network first, then merged with
// the saved settings, and the result is saved back before the camera exists. The server, stream
// sender and test packet sender share that camera and the options, and the two handlers link the
// server to the senders. A failed setup step ends the process with a nonzero code before the ready
// line is printed.
int main(int argc, char **argv) {
    // Signals become readable on a descriptor, so the server loop ends cleanly between datagrams.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Without blocking, the signals' default action would kill the process instead of making the
    // descriptor readable. Threads created later inherit this mask.
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
    const orvyn::sys::UniqueFd stopFd(signalfd(-1, &stopSignals, SFD_CLOEXEC));
    if (!stopFd) {
        std::perror("orvyn-camera: signalfd");
        return 1;
    }

    int exitCode = 0;
    auto options = parseCameraOptions(argc, argv, std::cout, std::cerr, exitCode);
    if (!options) return exitCode;
    // The camera takes the subnet and MTU of the interface its address lies on.
    auto network = orvyn::net::interfaceServing(options->ip, orvyn::net::listInterfaces());
    if (!network) {
        std::cerr << "orvyn-camera: " << formatIpv4(options->ip)
                  << " is no address of this host's interfaces; give one that `ip -4 address` lists, or any "
                     "127.x.y.z\n";
        return 1;
    }
    // Must come before mergeSettings(), which falls back to the network's netmask, and before
    // server.open(), which binds the network's broadcast address.
    fitToNetwork(*options, *network);

    LoadedSettings fromFile;
    if (!options->statePath.empty()) {
        auto loaded = loadSettings(options->statePath);
        if (!loaded.problem.empty())
            std::cerr << "orvyn-camera: state file " << options->statePath << ": " << loaded.problem
                      << "; using defaults for what it lacks\n";
        fromFile = loaded.settings;
    }
    const std::string statePath = options->statePath;
    // Holds its own copy of the path. With no state file it reports success without writing, so
    // callers need no special case.
    auto persist = [statePath](const PersistentSettings &s) -> orvyn::sys::Status {
        if (statePath.empty()) return orvyn::sys::Done{};
        auto saved = saveSettings(statePath, s);
        if (!saved) std::cerr << "orvyn-camera: cannot save state: " << saved.error().text << "\n";
        return saved;
    };
    PersistentSettings initial = mergeSettings(*options, fromFile);
    // A missing or damaged file is replaced by what the camera now holds; a failure is told above.
    static_cast<void>(persist(initial));

    EmulatedCamera camera(*options, initial, persist);
    GvcpServer server(camera, *options);
    if (auto opened = server.open(); !opened) {
        std::cerr << "orvyn-camera: " << opened.error().text << "\n";
        return 1;
    }
    StreamSender sender(camera, *options);
    if (auto started = sender.start(); !started) {
        std::cerr << "orvyn-camera: stream: " << started.error().text << "\n";
        return 1;
    }
    TestPacketSender testPackets(camera, *options);
    if (auto opened = testPackets.open(); !opened) {
        std::cerr << "orvyn-camera: " << opened.error().text << "\n";
        return 1;
    }
    // Both handlers refer to locals declared after the server, which are destroyed before it. That
    // holds because the server calls them only while handling datagrams, and run() has returned by
    // then.
    server.setResendHandler(
        [&sender](const auto &request, const Peer &from) { sender.requestResend(request, from); });
    server.setTestPacketHandler([&testPackets](std::uint32_t size) { testPackets.send(size); });
    // Printed once the sockets are bound and the sender has started; std::endl flushes it, so a
    // program reading through a pipe sees it at once.
    std::cout << "ready ip=" << formatIpv4(options->ip) << " port=" << options->gvcpPort
              << " device-id=" << options->deviceId << " camera-id=" << initial.cameraId << std::endl;
    server.run(stopFd.get());
    return 0;
}
