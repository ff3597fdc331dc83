// orvyn-tool: finds, inspects and configures cameras, switches the local system's passive multicast
// mode and virtual devices, and watches or grabs a stream, all through the camera API.
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <iostream>

#include "commands.h"
#include "tool_failure.h"

using namespace orvyn::tools;

namespace {

const std::map<std::string, int> kErrorHandling{
    {"1", ERROR_HANDLING_REFUSE_INCOMPLETE}, {"refuse-incomplete", ERROR_HANDLING_REFUSE_INCOMPLETE},
    {"2", ERROR_HANDLING_IGNORE_ERRORS},     {"ignore-errors", ERROR_HANDLING_IGNORE_ERRORS},
    {"3", ERROR_HANDLING_MERGE_ON_COMPLETE}, {"merge-on-complete", ERROR_HANDLING_MERGE_ON_COMPLETE},
    {"4", ERROR_HANDLING_MERGE_ON_NEW},      {"merge-on-new", ERROR_HANDLING_MERGE_ON_NEW},
};

// DEVICE_ID or --virtual CAMERA_ID, as watch and snapshot take them.
struct SourceOptions {
    std::uint32_t deviceId = 0;
    std::uint32_t virtualCameraId = 0;
    CLI::Option *device = nullptr;
    CLI::Option *virtualId = nullptr;

    StreamSource source() const {
        if (virtualId->count() > 0) return {StreamSource::Road::Virtual, virtualCameraId};
        return {StreamSource::Road::Controller, deviceId};
    }
};

void addSourceOptions(CLI::App &command, SourceOptions &o) {
    o.device =
        command.add_option("DEVICE_ID", o.deviceId, "the camera to open as its controller, by device ID")
            ->check(CLI::Range(1u, SELECT_BY_DEVICE_ID - 1));
    o.virtualId = command
                      .add_option("--virtual", o.virtualCameraId,
                                  "a virtual device to receive passively, by its camera ID, instead")
                      ->check(CLI::Range(1u, 254u));
    o.device->excludes(o.virtualId);
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{
        "Finds, inspects and configures cameras and watches their streams through the camera library.",
        "orvyn-tool"};
    app.set_version_flag("--version", "orvyn-tool " ORVYN_VERSION, "Print the version and exit");
    app.require_subcommand(1);
    bool json = false;

    auto *list = app.add_subcommand("list", "every camera that answers discovery");
    list->add_flag("--json", json, "one JSON array instead of a table");

    std::uint32_t deviceId = 0;
    auto *info = app.add_subcommand("info", "everything the library can read of one camera");
    info->add_option("DEVICE_ID", deviceId, "the camera's device ID")
        ->required()
        ->check(CLI::Range(1u, SELECT_BY_DEVICE_ID - 1));
    info->add_flag("--json", json, "one JSON object instead of lines");

    std::string multicastAction, multicastGroup;
    auto *multicast =
        app.add_subcommand("multicast", "switch a camera's multicast on or off, or set its group");
    multicast->footer("  multicast DEVICE_ID on|off\n  multicast DEVICE_ID group A.B.C.D");
    multicast->add_option("DEVICE_ID", deviceId, "the camera's device ID")
        ->required()
        ->check(CLI::Range(1u, SELECT_BY_DEVICE_ID - 1));
    multicast->add_option("ACTION", multicastAction, "on, off or group")
        ->required()
        ->check(CLI::IsMember({"on", "off", "group"}));
    multicast->add_option("ADDRESS", multicastGroup,
                          "the group address for 'group', 224.0.0.1 to 239.255.255.255");

    std::string passiveAction;
    auto *passive = app.add_subcommand("passive", "the local system's passive multicast mode");
    passive->add_option("ACTION", passiveAction, "on, off or status")
        ->required()
        ->check(CLI::IsMember({"on", "off", "status"}));

    auto *virt = app.add_subcommand("virtual", "the local system's virtual devices");
    virt->require_subcommand(1);
    auto *virtList = virt->add_subcommand("list", "every virtual device");
    virtList->add_flag("--json", json, "one JSON array instead of a table");
    std::int32_t cameraId = 100;
    std::string errorHandling = "1";
    auto *virtAdd = virt->add_subcommand(
        "add", "add a virtual device for a camera's multicast stream, with the client's checks");
    virtAdd->add_option("DEVICE_ID", deviceId, "the real camera's device ID")
        ->required()
        ->check(CLI::Range(1u, SELECT_BY_DEVICE_ID - 1));
    virtAdd->add_option("--camera-id", cameraId, "the number the virtual device opens under, 1..254")
        ->capture_default_str();
    virtAdd
        ->add_option("--error-handling", errorHandling,
                     "1 refuse-incomplete, 2 ignore-errors, 3 merge-on-complete, 4 merge-on-new")
        ->capture_default_str()
        ->check(CLI::IsMember(kErrorHandling, CLI::ignore_case));
    auto *virtRemove = virt->add_subcommand("remove", "remove a virtual device");
    virtRemove->add_option("CAMERA_ID", cameraId, "the virtual device's camera ID")->required();

    SourceOptions watchSource;
    double seconds = 0;
    auto *watch = app.add_subcommand("watch", "stream and print fps and the stream counters once a second");
    addSourceOptions(*watch, watchSource);
    auto *secondsOption =
        watch->add_option("--seconds", seconds, "stop after this many seconds (else Ctrl-C stops)")
            ->check(CLI::PositiveNumber);
    watch->add_flag("--json", json, "a JSON object a second and one with the totals");

    SourceOptions snapshotSource;
    std::vector<std::string> snapshotArgs;
    double snapshotTimeout = 5;
    auto *snapshot = app.add_subcommand("snapshot", "write one frame to a PNG file");
    snapshot->footer("  snapshot DEVICE_ID FILE.png\n  snapshot --virtual CAMERA_ID FILE.png");
    snapshotSource.virtualId = snapshot
                                   ->add_option("--virtual", snapshotSource.virtualCameraId,
                                                "a virtual device to receive passively, by its camera ID")
                                   ->check(CLI::Range(1u, 254u));
    snapshot->add_option("ARGS", snapshotArgs, "DEVICE_ID FILE.png, or FILE.png after --virtual")->required();
    snapshot->add_option("--timeout", snapshotTimeout, "seconds to wait for a frame")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);

    CLI11_PARSE(app, argc, argv);

    try {
        if (*list) {
            listCameras(std::cout, json);
        } else if (*info) {
            showInfo(std::cout, deviceId, json);
        } else if (*multicast) {
            if (multicastAction == "group") {
                if (multicastGroup.empty())
                    throw Failure("'multicast DEVICE_ID group' needs the address A.B.C.D");
                setMulticastGroup(std::cout, deviceId, multicastGroup);
            } else {
                if (!multicastGroup.empty())
                    throw Failure("'multicast DEVICE_ID " + multicastAction + "' takes no address");
                setMulticastMode(std::cout, deviceId, multicastAction == "on");
            }
        } else if (*passive) {
            passiveMode(std::cout, passiveAction);
        } else if (*virtList) {
            listVirtualDevices(std::cout, json);
        } else if (*virtAdd) {
            addVirtualDevice(std::cout, deviceId, cameraId, kErrorHandling.at(errorHandling));
        } else if (*virtRemove) {
            removeVirtualDevice(std::cout, cameraId);
        } else if (*watch) {
            if (watchSource.device->count() == 0 && watchSource.virtualId->count() == 0)
                throw Failure("watch needs DEVICE_ID or --virtual CAMERA_ID");
            WatchOptions o{watchSource.source(), std::nullopt, json, ::isatty(STDOUT_FILENO) == 1};
            if (secondsOption->count() > 0) o.seconds = seconds;
            watchStream(std::cout, o);
        } else if (*snapshot) {
            const bool virtualRoad = snapshotSource.virtualId->count() > 0;
            if (snapshotArgs.size() != (virtualRoad ? 1u : 2u))
                throw Failure(virtualRoad
                                  ? "snapshot --virtual CAMERA_ID takes one FILE.png"
                                  : "snapshot takes DEVICE_ID FILE.png (or --virtual CAMERA_ID FILE.png)");
            StreamSource source{StreamSource::Road::Virtual, snapshotSource.virtualCameraId};
            if (!virtualRoad) {
                std::size_t used = 0;
                unsigned long number = 0;
                try {
                    number = std::stoul(snapshotArgs[0], &used);
                } catch (const std::exception &) {
                }
                if (used != snapshotArgs[0].size() || number == 0 || number >= SELECT_BY_DEVICE_ID)
                    throw Failure("'" + snapshotArgs[0] + "' is not a device ID 1.." +
                                  std::to_string(SELECT_BY_DEVICE_ID - 1));
                source = {StreamSource::Road::Controller, static_cast<std::uint32_t>(number)};
            }
            takeSnapshot(std::cout, source, snapshotArgs.back(), snapshotTimeout);
        }
    } catch (const Failure &f) {
        std::cerr << "orvyn-tool: " << f.what() << "\n";
        return 1;
    }
    return 0;
}
