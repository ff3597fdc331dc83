// orvyn-tool: finds, inspects and configures cameras, switches the local system's passive multicast
// mode and virtual devices, and watches or grabs a stream, all through the camera API.
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <cctype>
#include <charconv>
#include <cmath>
#include <iostream>

#include "commands.h"
#include "device_id.h"
#include "tool_failure.h"

using namespace orvyn::tools;

namespace {

// Both spellings of a mode lead to one constant. The keys serve twice, as the accepted words of
// --error-handling and for the lookup in its callback, so a key added here is accepted and found
// at once.
const std::map<std::string, int> kErrorHandling{
    {"1", ERROR_HANDLING_REFUSE_INCOMPLETE}, {"refuse-incomplete", ERROR_HANDLING_REFUSE_INCOMPLETE},
    {"2", ERROR_HANDLING_IGNORE_ERRORS},     {"ignore-errors", ERROR_HANDLING_IGNORE_ERRORS},
    {"3", ERROR_HANDLING_MERGE_ON_COMPLETE}, {"merge-on-complete", ERROR_HANDLING_MERGE_ON_COMPLETE},
    {"4", ERROR_HANDLING_MERGE_ON_NEW},      {"merge-on-new", ERROR_HANDLING_MERGE_ON_NEW},
};

// A command line the tool cannot use exits with this code, whatever is wrong with it; a failure of
// the command itself exits 1.
constexpr int kUsageExit = 2;

// A command line that parsed but does not fit together ("watch" without a camera).
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

int usageFailure(const std::string &message) {
    std::cerr << "orvyn-tool: " << message << "\nRun 'orvyn-tool --help' (or 'orvyn-tool COMMAND --help') "
              << "for the commands and their arguments.\n";
    return kUsageExit;
}

// `text` as a whole number lo..hi; nothing for anything else ("abc", "12x", "1e3", out of range).
std::optional<long long> wholeNumberIn(const std::string &text, long long lo, long long hi) {
    long long value = 0;
    // from_chars skips no spaces and takes no plus sign, so " 5" and "+5" are refused along with
    // empty text. For "12x" it stops at the x, which the end test catches; a number too large for
    // long long sets ec.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < lo || value > hi)
        return std::nullopt;
    return value;
}

// Checks an argument before CLI11 converts it, so that every bad number gets one plain message.
CLI::Validator numberIn(const std::string &what, long long lo, long long hi) {
    // A CLI11 validator returns an empty string to accept and the error message to refuse. The
    // lambda captures by copy because it is called after numberIn has returned.
    return CLI::Validator(
        [=](std::string &text) {
            return wholeNumberIn(text, lo, hi) ? std::string()
                                               : "'" + text + "' is not " + what + " (a whole number " +
                                                     std::to_string(lo) + " to " + std::to_string(hi) + ")";
        },
        std::to_string(lo) + ".." + std::to_string(hi));
}

const CLI::Validator kDeviceId = numberIn("a device ID", 1, kMaxDeviceId);
const CLI::Validator kCameraId = numberIn("a camera ID", 1, 254);

// Any int32: the library, not the tool, judges the camera ID of a virtual device to add.
const CLI::Validator kWholeNumber = CLI::Validator(
    [](std::string &text) {
        return wholeNumberIn(text, INT32_MIN, INT32_MAX) ? std::string()
                                                         : "'" + text + "' is not a whole number";
    },
    "NUMBER");

const CLI::Validator kSeconds = CLI::Validator(
    [](std::string &text) {
        char *end = nullptr;
        const double value = std::strtod(text.c_str(), &end);
        // strtod also reads "inf" and "nan", which the finite and range tests turn away; for
        // "2.5s" it stops at the s, so the end test fails. "0.5" and "1e3" pass.
        return !text.empty() && end == text.c_str() + text.size() && std::isfinite(value) && value > 0 &&
                       value <= 1e6
                   ? std::string()
                   : "'" + text + "' is not a number of seconds above 0 (at most 1000000)";
    },
    "SECONDS");

// A feature name: one word of a GenICam description (letters, digits, '_'), nothing else.
std::string featureNameProblem(const std::string &name) {
    // An empty result means the name is accepted, as with CLI11 validators, so this function
    // serves as the check of kFeatureName and again for the part before "=" in an assignment.
    if (name.empty()) return "an empty feature name";
    // isalnum is undefined for negative values other than EOF, which the char of a non-ASCII byte
    // can be, hence the cast.
    for (const char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_')
            return "'" + name + "' is not a feature name (letters, digits and '_')";
    return {};
}

const CLI::Validator kFeatureName = CLI::Validator(featureNameProblem, "FEATURE");

const CLI::Validator kAssignment = CLI::Validator(
    [](std::string &text) {
        // The first "=" is the split, so the value may hold more of them: "Label=a=b" has the name
        // Label. "=5" gets past the next test and fails as an empty feature name.
        const auto eq = text.find('=');
        if (eq == std::string::npos)
            return "'" + text + "' is not FEATURE=VALUE (a command: FEATURE= with nothing after it)";
        // setFeatures joins the assignments with line breaks into one request, so a break inside a
        // value would read as the start of another line.
        if (text.find('\n') != std::string::npos) return "'" + text + "' holds a line break";
        return featureNameProblem(text.substr(0, eq));
    },
    "FEATURE=VALUE");

// DEVICE_ID or --virtual CAMERA_ID, as watch and snapshot take them.
struct SourceOptions {
    std::uint32_t deviceId = 0;
    std::uint32_t virtualCameraId = 0;
    CLI::Option *device = nullptr;
    CLI::Option *virtualId = nullptr;

    // Goes by whether --virtual was given, not by the number. With neither option given it would
    // return the controller road with device ID 0, so a caller has to rule that out first, as
    // watch does.
    StreamSource source() const {
        if (virtualId->count() > 0) return {StreamSource::Road::Virtual, virtualCameraId};
        return {StreamSource::Road::Controller, deviceId};
    }
};

// CLI11 writes the parsed numbers straight into `o`, so `o` must stay in place until parsing and
// the callbacks are over.
void addSourceOptions(CLI::App &command, SourceOptions &o) {
    o.device =
        command.add_option("DEVICE_ID", o.deviceId, "the camera to open as its controller, by device ID")
            ->check(kDeviceId);
    o.virtualId = command
                      .add_option("--virtual", o.virtualCameraId,
                                  "a virtual device to receive passively, by its camera ID, instead")
                      ->check(kCameraId);
    // Giving both becomes a parse error; giving neither still parses and is left to the callback.
    o.device->excludes(o.virtualId);
}

}  // namespace

// Builds the whole command tree first, then parses once. The chosen subcommand does its work in a
// callback inside app.parse, so a UsageError or Failure it throws arrives at the catch clauses at
// the end, which turn it into the exit code. The callbacks capture the variables here by
// reference, so these must outlive the parse.
int main(int argc, char **argv) {
    CLI::App app{
        "Finds, inspects and configures cameras and watches their streams through the camera library.",
        "orvyn-tool"};
    app.set_version_flag("--version", "orvyn-tool " ORVYN_VERSION, "Print the version and exit");
    // Exactly one subcommand is accepted per run, which is why several can share variables such as
    // json, deviceId and featureArgs.
    app.require_subcommand(1);
    // Each subcommand's callback runs once the whole command line has parsed and passed its checks.
    bool json = false;

    auto *list = app.add_subcommand("list", "every camera that answers discovery");
    list->add_flag("--json", json, "one JSON array instead of a table");
    list->callback([&] { listCameras(std::cout, json); });

    // The 0 lies outside what kDeviceId accepts. The option is required wherever this variable is
    // bound, so no callback sees it.
    std::uint32_t deviceId = 0;
    auto *info = app.add_subcommand("info", "everything the library can read of one camera");
    info->add_option("DEVICE_ID", deviceId, "the camera's device ID")->required()->check(kDeviceId);
    info->add_flag("--json", json, "one JSON object instead of lines");
    info->callback([&] { showInfo(std::cout, deviceId, json); });

    auto *features =
        app.add_subcommand("features", "the camera's feature tree with values, access and ranges");
    features->add_option("DEVICE_ID", deviceId, "the camera's device ID")->required()->check(kDeviceId);
    features->add_flag("--json", json, "one JSON object instead of a tree");
    features->callback([&] { showFeatures(std::cout, deviceId, json); });

    std::vector<std::string> featureArgs;
    auto *get = app.add_subcommand("get", "read features of a camera by name");
    get->footer("  get DEVICE_ID Width Height PixelFormat");
    get->add_option("DEVICE_ID", deviceId, "the camera's device ID")->required()->check(kDeviceId);
    // Positionals fill in the order they are added: the first word goes to DEVICE_ID and the rest
    // to this vector, where the check runs on each word.
    get->add_option("FEATURE", featureArgs, "feature names (as 'features' lists them)")
        ->required()
        ->check(kFeatureName);
    get->add_flag("--json", json, "one JSON array instead of lines");
    get->callback([&] { getFeatures(std::cout, deviceId, featureArgs, json); });

    auto *set = app.add_subcommand("set", "write features of a camera under control and read them back");
    set->footer(
        "  set DEVICE_ID Width=320 Height=240 PixelFormat=Mono8\n  set DEVICE_ID AcquisitionStart=   (a "
        "command: NAME= with nothing after it)");
    set->add_option("DEVICE_ID", deviceId, "the camera's device ID")->required()->check(kDeviceId);
    set->add_option("FEATURE=VALUE", featureArgs, "assignments, written in order")
        ->required()
        ->check(kAssignment);
    set->add_flag("--json", json, "one JSON array instead of lines");
    set->callback([&] { setFeatures(std::cout, deviceId, featureArgs, json); });

    std::string cameraName;
    auto *id = app.add_subcommand("id", "give a camera that keeps no device ID of its own one on this host");
    id->add_option("CAMERA", cameraName, "the camera's MAC address or IPv4 address")->required();
    id->add_option("DEVICE_ID", deviceId, "the device ID, 1..32767")->required()->check(kDeviceId);
    id->callback([&] { setDeviceId(std::cout, cameraName, deviceId); });

    std::string multicastAction, multicastGroup;
    auto *multicast =
        app.add_subcommand("multicast", "switch a camera's multicast on or off, or set its group");
    multicast->footer("  multicast DEVICE_ID on|off\n  multicast DEVICE_ID group A.B.C.D");
    multicast->add_option("DEVICE_ID", deviceId, "the camera's device ID")->required()->check(kDeviceId);
    multicast->add_option("ACTION", multicastAction, "on, off or group")
        ->required()
        ->check(CLI::IsMember({"on", "off", "group"}));
    // Optional for the parser, since "on" and "off" take no address; the callback checks that
    // action and address fit together.
    multicast->add_option("ADDRESS", multicastGroup,
                          "the group address for 'group', 224.0.0.1 to 239.255.255.255");
    multicast->callback([&] {
        if (multicastAction == "group") {
            if (multicastGroup.empty())
                throw UsageError("'multicast DEVICE_ID group' needs the address A.B.C.D");
            setMulticastGroup(std::cout, deviceId, multicastGroup);
        } else {
            if (!multicastGroup.empty())
                throw UsageError("'multicast DEVICE_ID " + multicastAction + "' takes no address");
            // IsMember has let through just the three words, so an action other than "on" can only
            // be "off" here.
            setMulticastMode(std::cout, deviceId, multicastAction == "on");
        }
    });

    std::string passiveAction;
    auto *passive = app.add_subcommand("passive", "the local system's passive multicast mode");
    passive->add_option("ACTION", passiveAction, "on, off or status")
        ->required()
        ->check(CLI::IsMember({"on", "off", "status"}));
    passive->callback([&] { passiveMode(std::cout, passiveAction); });

    auto *virt = app.add_subcommand("virtual", "the local system's virtual devices");
    virt->require_subcommand(1);
    auto *virtList = virt->add_subcommand("list", "every virtual device");
    virtList->add_flag("--json", json, "one JSON array instead of a table");
    virtList->callback([&] { listVirtualDevices(std::cout, json); });
    // Shared by add and remove: 100 is the default of add's option, while remove requires the
    // argument and so replaces it.
    std::int32_t cameraId = 100;
    std::string errorHandling = "1";
    auto *virtAdd = virt->add_subcommand(
        "add", "add a virtual device for a camera's multicast stream, with the client's checks");
    virtAdd->add_option("DEVICE_ID", deviceId, "the real camera's device ID")->required()->check(kDeviceId);
    // capture_default_str takes the current value of cameraId for the help text, so the variable
    // must hold its default before this point.
    virtAdd->add_option("--camera-id", cameraId, "the number the virtual device opens under, 1..254")
        ->capture_default_str()
        ->check(kWholeNumber);
    virtAdd
        ->add_option("--error-handling", errorHandling,
                     "1 refuse-incomplete, 2 ignore-errors, 3 merge-on-complete, 4 merge-on-new")
        ->capture_default_str()
        ->check(CLI::IsMember(kErrorHandling, CLI::ignore_case));
    // With ignore_case, IsMember rewrites the typed word to the spelling in the map, so
    // "Ignore-Errors" arrives as "ignore-errors" and at() finds it. The default "1" is a key too,
    // so at() has no missing key to throw on.
    virtAdd->callback(
        [&] { addVirtualDevice(std::cout, deviceId, cameraId, kErrorHandling.at(errorHandling)); });
    auto *virtRemove = virt->add_subcommand("remove", "remove a virtual device");
    virtRemove->add_option("CAMERA_ID", cameraId, "the virtual device's camera ID")
        ->required()
        ->check(kCameraId);
    virtRemove->callback([&] { removeVirtualDevice(std::cout, cameraId); });

    SourceOptions watchSource;
    double seconds = 0;
    auto *watch = app.add_subcommand("watch", "stream and print fps and the stream counters once a second");
    addSourceOptions(*watch, watchSource);
    auto *secondsOption =
        watch->add_option("--seconds", seconds, "stop after this many seconds (else Ctrl-C stops)")
            ->check(kSeconds);
    watch->add_flag("--json", json, "a JSON object a second and one with the totals");
    watch->callback([&] {
        if (watchSource.device->count() == 0 && watchSource.virtualId->count() == 0)
            throw UsageError("watch needs DEVICE_ID or --virtual CAMERA_ID");
        // isatty gives 0 for a pipe or file, so redirected output does not get the rewriting of
        // one line.
        WatchOptions o{watchSource.source(), std::nullopt, json, ::isatty(STDOUT_FILENO) == 1};
        // The count tells a given --seconds from the untouched 0, which must not become a limit.
        if (secondsOption->count() > 0) o.seconds = seconds;
        watchStream(std::cout, o);
    });

    SourceOptions snapshotSource;
    std::vector<std::string> snapshotArgs;
    double snapshotTimeout = 5;
    auto *snapshot = app.add_subcommand("snapshot", "write one frame to a PNG file");
    snapshot->footer("  snapshot DEVICE_ID FILE.png\n  snapshot --virtual CAMERA_ID FILE.png");
    // addSourceOptions does not fit here: its DEVICE_ID positional would take the FILE.png that
    // follows "--virtual 3". The positionals go into one vector instead and the callback sorts
    // them, so snapshotSource.device stays null.
    snapshotSource.virtualId = snapshot
                                   ->add_option("--virtual", snapshotSource.virtualCameraId,
                                                "a virtual device to receive passively, by its camera ID")
                                   ->check(kCameraId);
    snapshot->add_option("ARGS", snapshotArgs, "DEVICE_ID FILE.png, or FILE.png after --virtual")->required();
    snapshot->add_option("--timeout", snapshotTimeout, "seconds to wait for a frame")
        ->capture_default_str()
        ->check(kSeconds);
    snapshot->callback([&] {
        const bool virtualRoad = snapshotSource.virtualId->count() > 0;
        // The form decides the count: "7 shot.png" is two words, while "--virtual 3 shot.png"
        // leaves one.
        if (snapshotArgs.size() != (virtualRoad ? 1u : 2u))
            throw UsageError(virtualRoad
                                 ? "snapshot --virtual CAMERA_ID takes one FILE.png"
                                 : "snapshot takes DEVICE_ID FILE.png (or --virtual CAMERA_ID FILE.png)");
        StreamSource source{StreamSource::Road::Virtual, snapshotSource.virtualCameraId};
        if (!virtualRoad) {
            std::string text = snapshotArgs[0];
            // ARGS carries no check of its own, so the device ID validator is called by hand. It
            // has to come before stoul, which would read "12x" as 12 and, for "abc", throw an
            // exception that main does not catch.
            const std::string problem = kDeviceId(text);
            if (!problem.empty()) throw UsageError(problem);
            source = {StreamSource::Road::Controller, static_cast<std::uint32_t>(std::stoul(text))};
        }
        takeSnapshot(std::cout, source, snapshotArgs.back(), snapshotTimeout);
    });

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // --version ends up here as well: CLI11 reports both as a ParseError with exit code 0, and
        // app.exit prints the text.
        if (e.get_exit_code() == 0) return app.exit(e);  // --help
        return usageFailure(e.what());
    } catch (const UsageError &e) {
        return usageFailure(e.what());
    } catch (const Failure &f) {
        // The command line was usable, so the message goes out without the pointer to --help.
        std::cerr << "orvyn-tool: " << f.what() << "\n";
        return 1;
    }
    return 0;
}
