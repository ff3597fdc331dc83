// The orvynsrc element against real orvyn-camera processes: gst-inspect-1.0 and gst-launch-1.0 as a
// user runs them, and pipelines in this process where a test needs the bus, buffer times or the
// decoded frames.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "image/pixel_conversion.h"
#include "protocol/pixel_format.h"
#include "tool_test_support.h"

using namespace orvyn::testing;
using namespace std::chrono_literals;

#ifndef ORVYN_RGB_ONLY_PRELOAD
#error "ORVYN_RGB_ONLY_PRELOAD must name the library that refuses every colour mode but RGB24"
#endif
#ifndef ORVYN_GST_PLUGIN_DIR
#error "ORVYN_GST_PLUGIN_DIR must name the folder that holds the orvyn GStreamer plugin"
#endif

namespace {

// The plugin from the build tree, and a registry of this process's own so no other run's cache counts.
const bool gstReady = [] {
    static TempDir registry;
    ::setenv("GST_PLUGIN_PATH", ORVYN_GST_PLUGIN_DIR, 1);
    ::setenv("GST_REGISTRY_1_0", (registry.path() / "registry.bin").c_str(), 1);
    gst_init(nullptr, nullptr);
    return toolEnvironmentReady;
}();

constexpr std::uint32_t kDevice = 2201;
// A width whose rows are not a multiple of 4 bytes, so GStreamer's row padding shows.
constexpr std::uint32_t kWidth = 162;
constexpr std::uint32_t kHeight = 120;
constexpr std::size_t kBufferBytes = ((kWidth * 3 + 3) / 4 * 4) * kHeight;

std::vector<std::string> cameraOptions(std::vector<std::string> extra = {}) {
    std::vector<std::string> o{"--device-id", std::to_string(kDevice), "--width", std::to_string(kWidth),
                               "--height",    std::to_string(kHeight), "--fps",   "30"};
    o.insert(o.end(), extra.begin(), extra.end());
    return o;
}

std::string tool(const char *name) {
    const std::string path = findTool(name);
    if (path.empty()) throw std::runtime_error(std::string(name) + " is not installed");
    return path;
}

ToolResult gstLaunch(const std::string &pipeline, std::chrono::milliseconds limit = 30s) {
    std::vector<std::string> argv{tool("gst-launch-1.0")};
    std::istringstream words(pipeline);
    for (std::string w; words >> w;) argv.push_back(w);
    return runTool(argv, limit);
}

void setPassive(int mode) {
    ASSERT_EQ(cameraMulticastControl(0, MC_SET_PASSIVE_MODE, &mode, sizeof mode), STATUS_SUCCESS);
}

std::size_t virtualDeviceCount() {
    auto list = std::make_unique<VirtualDeviceList>();
    EXPECT_EQ(cameraMulticastControl(0, MC_LIST_VIRTUAL_DEVICES, list.get(), sizeof *list), STATUS_SUCCESS);
    return list->count;
}

bool controlled() {
    DeviceInfo info{};
    return cameraDeviceQuery(kDevice | SELECT_BY_DEVICE_ID, DEVICE_QUERY_GET_INFO, &info, sizeof info) == 0 &&
           (info.flags & DEVICE_FLAG_CONTROLLED) != 0;
}

// The master's road in a process of its own: a pipeline that streams the camera as its controller.
struct MasterPipeline {
    ChildProcess process;
    MasterPipeline()
        : process(
              {tool("gst-launch-1.0"), "orvynsrc", "device-id=" + std::to_string(kDevice), "!", "fakesink"}) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!controlled() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(50ms);
        if (!controlled()) throw std::runtime_error("the master pipeline does not control the camera");
        std::this_thread::sleep_for(300ms);  // its first frames are on their way to the group
    }
    ~MasterPipeline() { process.stop(SIGINT); }
};

// A pipeline in this process, run until EOS or error (bounded), with its bus messages kept.
struct LocalRun {
    bool eos = false;
    std::vector<GstMessage *> messages;
    ~LocalRun() {
        for (auto *m : messages) gst_message_unref(m);
    }
    std::vector<GstMessage *> of(GstMessageType type) const {
        std::vector<GstMessage *> out;
        for (auto *m : messages)
            if (GST_MESSAGE_TYPE(m) == type) out.push_back(m);
        return out;
    }
};

// Runs `pipeline`; `onBuffer` sees every buffer that reaches the element named "sink", `atEnd` the
// pipeline once it ended (before it is torn down).
void runLocal(const std::string &description, LocalRun &run,
              const std::function<void(GstBuffer *, GstCaps *)> &onBuffer = {},
              std::chrono::seconds limit = 20s, const std::function<void(GstElement *)> &atEnd = {}) {
    GError *error = nullptr;
    GstElement *pipeline = gst_parse_launch(description.c_str(), &error);
    ASSERT_NE(pipeline, nullptr) << (error ? error->message : "");
    struct Probe {
        const std::function<void(GstBuffer *, GstCaps *)> *callback;
        GstPad *pad;
    } probe{&onBuffer, nullptr};
    if (GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink")) {
        probe.pad = gst_element_get_static_pad(sink, "sink");
        gst_pad_add_probe(
            probe.pad, GST_PAD_PROBE_TYPE_BUFFER,
            [](GstPad *pad, GstPadProbeInfo *info, gpointer data) {
                auto *p = static_cast<Probe *>(data);
                if (*p->callback) {
                    GstCaps *caps = gst_pad_get_current_caps(pad);
                    (*p->callback)(GST_PAD_PROBE_INFO_BUFFER(info), caps);
                    if (caps) gst_caps_unref(caps);
                }
                return GST_PAD_PROBE_OK;
            },
            &probe, nullptr);
        gst_object_unref(sink);
    }
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus *bus = gst_element_get_bus(pipeline);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        GstMessage *m = gst_bus_timed_pop(bus, 100 * GST_MSECOND);
        if (!m) continue;
        run.messages.push_back(m);
        if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS) {
            run.eos = true;
            break;
        }
        if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) break;
    }
    if (atEnd) atEnd(pipeline);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    if (probe.pad) gst_object_unref(probe.pad);
    gst_object_unref(bus);
    gst_object_unref(pipeline);
}

std::string errorText(const LocalRun &run) {
    std::string text;
    for (auto *m : run.of(GST_MESSAGE_ERROR)) {
        GError *e = nullptr;
        gchar *debug = nullptr;
        gst_message_parse_error(m, &e, &debug);
        text += std::string(e->message) + " | " + (debug ? debug : "") + "\n";
        g_error_free(e);
        g_free(debug);
    }
    return text;
}

// The frames of a recording, decoded to RGB in this process.
struct Decoded {
    std::vector<std::uint32_t> frameNumbers;  // of frames whose pattern reads back
    std::size_t frames = 0;
    std::vector<GstClockTime> times;
    int width = 0, height = 0;
};

Decoded decodeRecording(const std::string &file) {
    Decoded d;
    LocalRun run;
    runLocal("filesrc location=" + file +
                 " ! matroskademux ! videoconvert ! video/x-raw,format=RGB ! fakesink name=sink sync=false",
             run, [&](GstBuffer *buffer, GstCaps *caps) {
                 GstVideoInfo info;
                 if (!caps || !gst_video_info_from_caps(&info, caps)) return;
                 GstMapInfo map;
                 gst_buffer_map(buffer, &map, GST_MAP_READ);
                 ++d.frames;
                 d.width = GST_VIDEO_INFO_WIDTH(&info);
                 d.height = GST_VIDEO_INFO_HEIGHT(&info);
                 d.times.push_back(GST_BUFFER_PTS(buffer));
                 if (auto n = orvyn::emulator::decodeTestPatternFrameNumber(
                         {map.data, map.size}, d.width, d.height, GST_VIDEO_INFO_PLANE_STRIDE(&info, 0)))
                     d.frameNumbers.push_back(*n);
                 gst_buffer_unmap(buffer, &map);
             });
    EXPECT_TRUE(run.eos) << errorText(run);
    return d;
}

}  // namespace

TEST(OrvynSrcInspect, describesTheElementItsPropertiesAndCaps) {
    ASSERT_TRUE(gstReady);
    const auto r = runTool({tool("gst-inspect-1.0"), "orvynsrc"});
    ASSERT_EQ(r.status, 0) << r.output;
    for (const char *expected : {"GstPushSrc", "device-id", "camera-id", "error-handling",
                                 "add-virtual-device", "stats", "timeout", "video/x-raw", "video/x-bayer"})
        EXPECT_NE(r.out.find(expected), std::string::npos) << expected;
    // The pad template lists every form the element gives.
    for (const char *format :
         {"RGB", "BGR", "GRAY8", "GRAY16_LE", "UYVY", "YUY2", "rggb", "grbg", "gbrg", "bggr"})
        EXPECT_TRUE(std::regex_search(r.out, std::regex("\\(string\\)" + std::string(format) + "[, ]")))
            << format;
}

TEST(OrvynSrcLaunch, deliversSixtyBuffersOfTheFrameSizeInBlockOrder) {
    EmulatorProcess cam(testAddress(1), cameraOptions());
    const auto r = gstLaunch("orvynsrc device-id=" + std::to_string(kDevice) +
                             " num-buffers=60 ! fakesink silent=false -v");
    ASSERT_EQ(r.status, 0) << r.output;
    const std::regex chain(
        R"(chain.*\((\d+) bytes, dts: [^,]*, pts: (\d+):(\d+):(\d+)\.(\d+), .*offset: (\d+),)");
    std::vector<std::uint64_t> offsets;
    std::vector<double> pts;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, chain)) continue;
        EXPECT_EQ(std::stoull(m[1]), kBufferBytes) << line;
        pts.push_back(std::stod(m[2]) * 3600 + std::stod(m[3]) * 60 + std::stod(m[4]) +
                      std::stod(m[5]) / 1e9);
        offsets.push_back(std::stoull(m[6]));
    }
    ASSERT_EQ(offsets.size(), 60u) << r.out;
    for (std::size_t i = 1; i < offsets.size(); ++i) {
        EXPECT_GT(offsets[i], offsets[i - 1]) << "block ids go forward";
        EXPECT_GT(pts[i], pts[i - 1]) << "times go forward";
    }
    EXPECT_NEAR((pts.back() - pts.front()) / double(offsets.back() - offsets.front()), 1.0 / 30, 0.004);
    EXPECT_NE(r.out.find("framerate=(fraction)30/1"), std::string::npos);
}

TEST(OrvynSrcLaunch, failsWithTheLibraryStatusForACameraThatDoesNotAnswer) {
    EmulatorProcess cam(testAddress(2), cameraOptions());
    const auto r = gstLaunch("orvynsrc device-id=2999 num-buffers=5 ! fakesink");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.output.find("STATUS_NO_CAMERA (2)"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("camera library status 2"), std::string::npos) << r.output;
}

TEST(OrvynSrcRecord, aClientBesideAMasterRecordsTheTestPatternInOrder) {
    EmulatorProcess cam(testAddress(3), cameraOptions({"--multicast", "on", "--multicast-ip", testGroup(1)}));
    setPassive(1);
    MasterPipeline master;
    TempDir dir;
    const std::string file = (dir.path() / "client.mkv").string();
    const auto r =
        gstLaunch("-e orvynsrc camera-id=45 device-id=" + std::to_string(kDevice) +
                  " add-virtual-device=true num-buffers=60 ! videoconvert ! matroskamux ! filesink "
                  "location=" +
                  file);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(virtualDeviceCount(), 0u) << "the element left its virtual device behind";

    const Decoded d = decodeRecording(file);
    EXPECT_EQ(d.frames, 60u);
    EXPECT_EQ(d.width, int(kWidth));
    EXPECT_EQ(d.height, int(kHeight));
    ASSERT_EQ(d.frameNumbers.size(), d.frames) << "every recorded frame is the camera's test pattern";
    for (std::size_t i = 1; i < d.frameNumbers.size(); ++i)
        EXPECT_GT(d.frameNumbers[i], d.frameNumbers[i - 1]) << "frame numbers go forward";
    ASSERT_FALSE(d.times.empty());
    EXPECT_NEAR(double(d.times.back() - d.times.front()) / GST_SECOND, 59.0 / 30, 0.3)
        << "two seconds recorded";
}

TEST(OrvynSrcRecord, aClientRecordsH264IntoMp4) {
    if (!gst_element_factory_find("x264enc")) GTEST_SKIP() << "x264enc is not installed";
    EmulatorProcess cam(testAddress(4), cameraOptions({"--multicast", "on", "--multicast-ip", testGroup(2)}));
    setPassive(1);
    MasterPipeline master;
    TempDir dir;
    const std::string file = (dir.path() / "client.mp4").string();
    const auto r =
        gstLaunch("-e orvynsrc camera-id=46 device-id=" + std::to_string(kDevice) +
                  " add-virtual-device=true num-buffers=60 ! videoconvert ! video/x-raw,format=I420 ! "
                  "x264enc ! mp4mux ! filesink location=" +
                  file);
    ASSERT_EQ(r.status, 0) << r.output;
    std::size_t samples = 0;
    std::string format, profile;
    LocalRun run;
    runLocal("filesrc location=" + file + " ! qtdemux ! fakesink name=sink sync=false", run,
             [&](GstBuffer *, GstCaps *caps) {
                 ++samples;
                 if (!caps) return;
                 const GstStructure *s = gst_caps_get_structure(caps, 0);
                 format = gst_structure_get_name(s);
                 if (const char *p = gst_structure_get_string(s, "profile")) profile = p;
             });
    EXPECT_TRUE(run.eos) << errorText(run);
    EXPECT_EQ(samples, 60u);
    EXPECT_EQ(format, "video/x-h264");
    // 4:2:0 in, so a profile that common players decode (RGB straight in would make High 4:4:4).
    EXPECT_EQ(profile, "high") << "the README's recording example";
}

TEST(OrvynSrcLocal, timesBuffersByTheCameraClockWithBlockIdsAsOffsets) {
    EmulatorProcess cam(testAddress(5), cameraOptions());
    std::vector<GstClockTime> pts;
    std::vector<guint64> offsets;
    GstVideoInfo info{};
    LocalRun run;
    runLocal("orvynsrc device-id=" + std::to_string(kDevice) + " num-buffers=30 ! fakesink name=sink", run,
             [&](GstBuffer *b, GstCaps *caps) {
                 pts.push_back(GST_BUFFER_PTS(b));
                 offsets.push_back(GST_BUFFER_OFFSET(b));
                 EXPECT_EQ(gst_buffer_get_size(b), kBufferBytes);
                 EXPECT_EQ(GST_BUFFER_DURATION(b), GST_SECOND / 30);
                 if (caps) gst_video_info_from_caps(&info, caps);
             });
    ASSERT_TRUE(run.eos) << errorText(run);
    ASSERT_EQ(pts.size(), 30u);
    EXPECT_EQ(GST_VIDEO_INFO_WIDTH(&info), int(kWidth));
    EXPECT_EQ(GST_VIDEO_INFO_FPS_N(&info), 30);
    std::vector<double> periods;
    for (std::size_t i = 1; i < pts.size(); ++i) {
        ASSERT_GT(offsets[i], offsets[i - 1]);
        ASSERT_GT(pts[i], pts[i - 1]);
        periods.push_back(double(pts[i] - pts[i - 1]) / double(offsets[i] - offsets[i - 1]) / GST_SECOND);
    }
    // Camera time in ticks, scaled by the camera's tick frequency: the typical spacing is the camera's
    // frame period (single frames may sit off by the camera's own wake-up jitter on a loaded machine).
    std::nth_element(periods.begin(), periods.begin() + periods.size() / 2, periods.end());
    EXPECT_NEAR(periods[periods.size() / 2], 1.0 / 30, 0.001);
}

TEST(OrvynSrcLocal, reportsIncompleteFramesAsQosAndStats) {
    EmulatorProcess cam(testAddress(6),
                        cameraOptions({"--multicast", "on", "--multicast-ip", testGroup(3), "--packet-size",
                                       "1500", "--mtu", "1500", "--loss", "every:9"}));
    setPassive(1);
    MasterPipeline master;
    std::size_t corrupted = 0;
    LocalRun run;
    runLocal("orvynsrc name=src camera-id=47 error-handling=2 add-virtual-device=true device-id=" +
                 std::to_string(kDevice) + " num-buffers=30 ! fakesink name=sink",
             run, [&](GstBuffer *b, GstCaps *) {
                 corrupted += GST_BUFFER_FLAG_IS_SET(b, GST_BUFFER_FLAG_CORRUPTED);
             });
    ASSERT_TRUE(run.eos) << errorText(run);
    // A passive receiver asks for nothing again, so every ninth packet stays missing (most frames lose
    // pixels; some lose only a leader or trailer).
    EXPECT_GE(corrupted, 10u);
    const auto qos = run.of(GST_MESSAGE_QOS);
    ASSERT_FALSE(qos.empty());
    guint64 incomplete = 0;
    for (auto *m : run.of(GST_MESSAGE_ELEMENT)) {
        const GstStructure *s = gst_message_get_structure(m);
        guint64 n = 0;
        if (gst_structure_has_name(s, "orvyn-losses") && gst_structure_get_uint64(s, "frames-incomplete", &n))
            incomplete += n;
    }
    EXPECT_GE(incomplete, corrupted - 1);
    EXPECT_EQ(virtualDeviceCount(), 0u);
}

struct LocalFailure {
    const char *name;
    std::string properties;
    int passive;
    std::string expected;
    friend void PrintTo(const LocalFailure &c, std::ostream *os) { *os << c.name; }
};

class OrvynSrcFails : public ::testing::TestWithParam<LocalFailure> {};

TEST_P(OrvynSrcFails, withAnElementErrorNamingTheStatus) {
    EmulatorProcess cam(testAddress(7), cameraOptions({"--multicast", "on", "--multicast-ip", testGroup(4)}));
    setPassive(GetParam().passive);
    LocalRun run;
    runLocal("orvynsrc " + GetParam().properties + " ! fakesink", run);
    const auto errors = run.of(GST_MESSAGE_ERROR);
    ASSERT_FALSE(errors.empty());
    GError *e = nullptr;
    gst_message_parse_error(errors.front(), &e, nullptr);
    EXPECT_TRUE(g_error_matches(e, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_OPEN_READ)) << e->message;
    EXPECT_NE(std::string(e->message).find(GetParam().expected), std::string::npos) << e->message;
    g_error_free(e);
    EXPECT_EQ(virtualDeviceCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OrvynSrcFails,
    ::testing::Values(LocalFailure{"noVirtualDevice", "camera-id=48", 1, "STATUS_NO_CAMERA (2)"},
                      LocalFailure{"passiveModeOff", "camera-id=48 add-virtual-device=true device-id=2201", 0,
                                   "STATUS_PASSIVE_MODE_OFF (11)"},
                      LocalFailure{"noStreamInTheGroup",
                                   "camera-id=48 add-virtual-device=true device-id=2201", 1,
                                   "STATUS_NO_STREAM (13)"},
                      LocalFailure{"nothingNamed", "", 1, "set device-id"}),
    [](const auto &info) { return std::string(info.param.name); });

namespace {

// A gst-launch-1.0 -e recording to MP4 running beside the test, which decides when it ends.
struct Mp4Recorder {
    std::string file;
    ChildProcess process;
    Mp4Recorder(const std::string &source, const std::string &path)
        : file(path), process([&] {
              std::vector<std::string> argv{tool("gst-launch-1.0"), "-e"};
              std::istringstream words(source +
                                       " ! videoconvert ! video/x-raw,format=I420 ! x264enc "
                                       "tune=zerolatency ! mp4mux ! filesink location=" +
                                       path);
              for (std::string w; words >> w;) argv.push_back(w);
              return argv;
          }()) {
        process.closeStdin();
    }
    // Everything it printed once it ended.
    std::string output() {
        std::string out;
        while (auto line = process.readLine(100ms)) out += *line + "\n";
        return out + process.stderrText();
    }
};

// The samples of an MP4 file, demuxed to the end (which needs the file's index, the moov atom).
struct Mp4Samples {
    std::size_t count = 0;
    GstClockTime first = GST_CLOCK_TIME_NONE, last = GST_CLOCK_TIME_NONE;
    std::string errors;
};

Mp4Samples readMp4(const std::string &file) {
    Mp4Samples s;
    LocalRun run;
    runLocal("filesrc location=" + file + " ! qtdemux ! fakesink name=sink sync=false", run,
             [&](GstBuffer *b, GstCaps *) {
                 ++s.count;
                 if (!GST_CLOCK_TIME_IS_VALID(s.first)) s.first = GST_BUFFER_PTS(b);
                 s.last = GST_BUFFER_PTS(b);
             });
    s.errors = run.eos ? std::string() : "no EOS: " + errorText(run);
    return s;
}

}  // namespace

// The stream pauses for 10 s (the master stops live capture, then starts again): the client's recording
// waits through it, follows the stream when it comes back, and ends in a whole file at Ctrl-C.
TEST(OrvynSrcRecord, aRecordingWaitsThroughAPauseAndFollowsTheRestartedStream) {
    if (!gst_element_factory_find("x264enc")) GTEST_SKIP() << "x264enc is not installed";
    EmulatorProcess cam(testAddress(8), cameraOptions({"--multicast", "on", "--multicast-ip", testGroup(5)}));
    setPassive(1);
    auto master = std::make_unique<MasterPipeline>();
    TempDir dir;
    Mp4Recorder recorder("orvynsrc camera-id=49 add-virtual-device=true device-id=" + std::to_string(kDevice),
                         (dir.path() / "paused.mp4").string());
    std::this_thread::sleep_for(2s);
    master.reset();  // live capture stops: no frames, the camera still answers
    std::this_thread::sleep_for(10s);
    ASSERT_FALSE(recorder.process.wait(1ms)) << "the recording ended during the pause: " << recorder.output();
    master = std::make_unique<MasterPipeline>();
    std::this_thread::sleep_for(2s);
    const int status = recorder.process.stop(SIGINT, 20s);
    const std::string output = recorder.output();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_EQ(output.find("ERROR"), std::string::npos) << output;
    EXPECT_NE(output.find("the camera answers, waiting for its stream"), std::string::npos) << output;

    const Mp4Samples s = readMp4(recorder.file);
    EXPECT_EQ(s.errors, "");
    // About 2 s before the pause and 2 s after it at 30 fps.
    EXPECT_GE(s.count, 90u);
    ASSERT_TRUE(GST_CLOCK_TIME_IS_VALID(s.first) && GST_CLOCK_TIME_IS_VALID(s.last));
    EXPECT_GE(double(s.last - s.first) / GST_SECOND, 12.0) << "the frames after the pause are in the file";
}

// The camera is killed while the element records as its controller: the element ends the stream by
// itself (EOS, so the MP4 gets its index), warns why, and the pipeline exits 0.
TEST(OrvynSrcRecord, aRecordingEndsWholeWhenTheCameraIsKilled) {
    if (!gst_element_factory_find("x264enc")) GTEST_SKIP() << "x264enc is not installed";
    EmulatorProcess cam(testAddress(9), cameraOptions());
    TempDir dir;
    Mp4Recorder recorder("orvynsrc device-id=" + std::to_string(kDevice) + " timeout=1000",
                         (dir.path() / "killed.mp4").string());
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!controlled() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(controlled());
    std::this_thread::sleep_for(1500ms);
    cam.stop(SIGKILL);
    const auto status = recorder.process.wait(20s);
    const std::string output = recorder.output();
    ASSERT_TRUE(status) << "the recording did not end by itself: " << output;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << output;
    EXPECT_NE(output.find("WARNING: from element"), std::string::npos) << output;
    EXPECT_NE(output.find("no frame from device ID 2201 for"), std::string::npos) << output;
    EXPECT_NE(output.find("and it does not answer: STATUS_TIMEOUT (3)"), std::string::npos) << output;

    const Mp4Samples s = readMp4(recorder.file);
    EXPECT_EQ(s.errors, "");
    EXPECT_GE(s.count, 30u) << "the frames before the kill are in the file";
}

// Buffers wrap the pool's image memory (read-only, a handful of memories over and over) when the rows
// need no padding; a sink slower than the camera leaves frames the element could not take, and each is
// counted (the property, QoS, the element message), matching the block ids missing between buffers.
TEST(OrvynSrcLocal, lendsItsImageMemoryAndCountsEveryFrameItCouldNotTake) {
    constexpr int kAlignedWidth = 160;  // 480-byte rows: GStreamer's layout is the library's
    EmulatorProcess cam(testAddress(10), {"--device-id", std::to_string(kDevice), "--width",
                                          std::to_string(kAlignedWidth), "--height", "120", "--fps", "30"});
    std::set<const void *> memories;
    std::size_t readOnly = 0;
    std::vector<guint64> offsets;
    guint64 droppedProperty = 0;
    GstClockTime minLatency = 0, maxLatency = 0;
    gboolean live = FALSE;
    LocalRun run;
    // 80 ms a buffer downstream against 33 ms a frame: about every other frame cannot be taken.
    runLocal(
        "orvynsrc name=src device-id=" + std::to_string(kDevice) +
            " num-buffers=20 ! identity sleep-time=80000 ! fakesink name=sink",
        run,
        [&](GstBuffer *b, GstCaps *) {
            offsets.push_back(GST_BUFFER_OFFSET(b));
            ASSERT_EQ(gst_buffer_n_memory(b), 1u);
            GstMemory *m = gst_buffer_peek_memory(b, 0);
            readOnly += GST_MEMORY_IS_READONLY(m) ? 1 : 0;
            GstMapInfo map;
            ASSERT_TRUE(gst_memory_map(m, &map, GST_MAP_READ));
            EXPECT_EQ(map.size, std::size_t{kAlignedWidth} * 3 * 120);
            memories.insert(map.data);
            gst_memory_unmap(m, &map);
        },
        20s,
        [&](GstElement *pipeline) {
            GstElement *src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
            g_object_get(src, "frames-dropped", &droppedProperty, nullptr);
            GstQuery *q = gst_query_new_latency();
            EXPECT_TRUE(gst_element_query(src, q));
            gst_query_parse_latency(q, &live, &minLatency, &maxLatency);
            gst_query_unref(q);
            gst_object_unref(src);
        });
    ASSERT_TRUE(run.eos) << errorText(run);
    ASSERT_EQ(offsets.size(), 20u);
    EXPECT_EQ(readOnly, offsets.size()) << "every buffer lends the library's memory";
    EXPECT_LE(memories.size(), 8u) << "a small pool of memories, used again and again";
    guint64 missing = 0;
    for (std::size_t i = 1; i < offsets.size(); ++i) missing += offsets[i] - offsets[i - 1] - 1;
    EXPECT_GE(missing, 5u) << "the slow sink left frames behind";
    EXPECT_EQ(droppedProperty, missing) << "every frame not pushed is counted";
    guint64 skipped = 0, qosDropped = 0;
    for (auto *m : run.of(GST_MESSAGE_ELEMENT)) {
        const GstStructure *st = gst_message_get_structure(m);
        guint64 n = 0;
        if (gst_structure_has_name(st, "orvyn-losses") && gst_structure_get_uint64(st, "frames-skipped", &n))
            skipped += n;
    }
    for (auto *m : run.of(GST_MESSAGE_QOS)) {
        guint64 processed = 0, dropped = 0;
        gst_message_parse_qos_stats(m, nullptr, &processed, &dropped);
        qosDropped = std::max(qosDropped, dropped);
    }
    EXPECT_EQ(skipped, missing);
    EXPECT_EQ(qosDropped, missing) << "the controller's library drops nothing on loopback";
    EXPECT_TRUE(live);
    EXPECT_EQ(minLatency, GST_SECOND / 30);
    EXPECT_TRUE(GST_CLOCK_TIME_IS_VALID(maxLatency)) << "a bounded maximum";
    EXPECT_GE(maxLatency, minLatency);
    EXPECT_LE(maxLatency, GST_SECOND);
}

// The recording controller stalls past the camera's heartbeat timeout and this test's process takes the
// camera meanwhile: the element ends the stream as for a camera gone (EOS, a whole MP4, a warning).
TEST(OrvynSrcRecord, aRecordingEndsWholeWhenAnotherProgramTookTheCamera) {
    if (!gst_element_factory_find("x264enc")) GTEST_SKIP() << "x264enc is not installed";
    EmulatorProcess cam(testAddress(11), cameraOptions({"--heartbeat-ms", "500"}));
    TempDir dir;
    Mp4Recorder recorder("orvynsrc device-id=" + std::to_string(kDevice),
                         (dir.path() / "taken.mp4").string());
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!controlled() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(controlled());
    std::this_thread::sleep_for(1500ms);
    ASSERT_EQ(::kill(recorder.process.pid(), SIGSTOP), 0);
    // The camera frees control once its heartbeat timeout passed without a beat; then this process takes it.
    std::uint32_t handle = 0;
    int opened = -1;
    deadline = std::chrono::steady_clock::now() + 10s;
    while (opened != STATUS_SUCCESS && std::chrono::steady_clock::now() < deadline) {
        handle = kDevice | SELECT_BY_DEVICE_ID;
        if ((opened = cameraOpen(&handle, nullptr)) != STATUS_SUCCESS) std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(::kill(recorder.process.pid(), SIGCONT), 0);
    ASSERT_EQ(opened, STATUS_SUCCESS) << "the camera never came free";

    const auto status = recorder.process.wait(20s);
    const std::string output = recorder.output();
    cameraClose(handle);
    ASSERT_TRUE(status) << "the recording did not end by itself: " << output;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << output;
    EXPECT_NE(
        output.find("lost control of device ID 2201: another program took it: STATUS_ACCESS_DENIED (4)"),
        std::string::npos)
        << output;
    const Mp4Samples s = readMp4(recorder.file);
    EXPECT_EQ(s.errors, "");
    EXPECT_GE(s.count, 30u) << "the frames before the stall are in the file";
}

namespace {

// A buffer's pixels with GStreamer's row padding taken out: `bytesPerPixel` bytes a pixel, rows packed.
// Rows of video/x-raw lie as GstVideoInfo (or a GstVideoMeta) says, Bayer rows on 4 bytes.
std::vector<std::uint8_t> packedPixels(GstBuffer *buffer, GstCaps *caps, std::size_t bytesPerPixel,
                                       int &width, int &height) {
    const GstStructure *s = gst_caps_get_structure(caps, 0);
    gst_structure_get_int(s, "width", &width);
    gst_structure_get_int(s, "height", &height);
    const std::size_t row = std::size_t(width) * bytesPerPixel;
    std::size_t stride = (row + 3) / 4 * 4;
    GstVideoInfo info;
    if (gst_structure_has_name(s, "video/x-raw") && gst_video_info_from_caps(&info, caps))
        stride = GST_VIDEO_INFO_PLANE_STRIDE(&info, 0);
    if (const GstVideoMeta *meta = gst_buffer_get_video_meta(buffer)) stride = meta->stride[0];
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_READ);
    std::vector<std::uint8_t> out;
    if (height > 0 && map.size >= std::size_t(height - 1) * stride + row)
        for (int y = 0; y < height; ++y)
            out.insert(out.end(), map.data + y * stride, map.data + y * stride + row);
    gst_buffer_unmap(buffer, &map);
    return out;
}

// What the element gives for a camera format, and how its bytes relate to the camera's.
enum class Form { CameraBytes, Mono16, Rgb };

struct Expected {
    std::uint32_t format;  // the camera's PFNC format
    Form form;
    std::size_t bytesPerPixel() const {
        switch (form) {
            case Form::Rgb:
                return 3;
            case Form::Mono16:
                return 2;
            case Form::CameraBytes:
                return orvyn::image::frameBytes(format, 1, 1);
        }
        return 0;
    }
    // The frame number the pixels carry, decoded through the library's conversion into RGB8.
    std::optional<std::uint32_t> frameNumber(const std::vector<std::uint8_t> &pixels, std::uint32_t w,
                                             std::uint32_t h) const {
        std::vector<std::uint8_t> rgb(std::size_t{w} * h * 3);
        const std::uint32_t as = form == Form::Rgb      ? orvyn::protocol::PIXEL_FORMAT_RGB8
                                 : form == Form::Mono16 ? orvyn::protocol::PIXEL_FORMAT_MONO16
                                                        : format;
        if (orvyn::image::convertToRgb8(as, w, h, pixels, rgb) != orvyn::image::Conversion::Done)
            return std::nullopt;
        return orvyn::emulator::decodeTestPatternFrameNumber(rgb, w, h);
    }
    // Frame `n` of the test pattern as the camera draws it, in this form.
    std::vector<std::uint8_t> pattern(std::uint32_t n, std::uint32_t w, std::uint32_t h) const {
        std::vector<std::uint8_t> rgb(std::size_t{w} * h * 3), camera(orvyn::image::frameBytes(format, w, h));
        orvyn::emulator::renderTestPattern(n, w, h, rgb);
        orvyn::image::drawFromRgb8(format, w, h, rgb, camera);
        std::vector<std::uint8_t> out(std::size_t{w} * h * bytesPerPixel());
        if (form == Form::CameraBytes) return camera;
        if (form == Form::Mono16)
            orvyn::image::convertToMono16(format, w, h, camera, out);
        else
            orvyn::image::convertToRgb8(format, w, h, camera, out);
        return out;
    }
};

// Checks every buffer of a run against the test pattern in `expected`'s form: the frame number decodes,
// goes forward, and the bytes are the pattern's exactly. Returns the frames checked.
struct PatternCheck {
    Expected expected;
    std::set<std::string> caps;
    std::size_t frames = 0;
    std::uint32_t last = 0;
    void operator()(GstBuffer *buffer, GstCaps *c) {
        ASSERT_NE(c, nullptr);
        gchar *text = gst_caps_to_string(c);
        caps.insert(text);
        g_free(text);
        int w = 0, h = 0;
        const auto pixels = packedPixels(buffer, c, expected.bytesPerPixel(), w, h);
        ASSERT_EQ(pixels.size(), std::size_t(w) * h * expected.bytesPerPixel());
        const auto n = expected.frameNumber(pixels, w, h);
        ASSERT_TRUE(n) << "buffer " << frames << " carries no frame number";
        EXPECT_GT(*n, last) << "frame numbers go forward";
        last = *n;
        EXPECT_TRUE(pixels == expected.pattern(*n, w, h)) << "frame " << *n << " differs from the pattern";
        ++frames;
    }
};

struct NativeCase {
    const char *name;
    const char *pixelFormat;
    std::string downstream;  // what follows orvynsrc before the sink
    std::string caps;        // the negotiated caps begin so
    Form form;
    friend void PrintTo(const NativeCase &c, std::ostream *os) { *os << c.name; }
};

}  // namespace

class OrvynSrcFormats : public ::testing::TestWithParam<NativeCase> {};

// The camera's own form where downstream takes it (GRAY16_LE with grey of more than 8 bits over the
// whole 16-bit range), RGB where it does not or GStreamer has no caps for the format; either way the
// buffers hold the camera's test pattern, byte for byte.
TEST_P(OrvynSrcFormats, negotiatesTheCamerasOwnFormFirstAndDeliversThePattern) {
    const auto &c = GetParam();
    const auto format = orvyn::protocol::pixelFormatByName(c.pixelFormat);
    ASSERT_TRUE(format);
    EmulatorProcess cam(testAddress(12), cameraOptions({"--pixel-format", c.pixelFormat}));
    PatternCheck check{{format->code, c.form}, {}};
    LocalRun run;
    runLocal("orvynsrc device-id=" + std::to_string(kDevice) + " num-buffers=4 ! " + c.downstream +
                 "fakesink name=sink",
             run, [&](GstBuffer *b, GstCaps *caps) { check(b, caps); });
    ASSERT_TRUE(run.eos) << errorText(run);
    EXPECT_EQ(check.frames, 4u);
    ASSERT_EQ(check.caps.size(), 1u) << "caps stay as negotiated";
    EXPECT_EQ(check.caps.begin()->rfind(c.caps, 0), 0u) << *check.caps.begin();
    EXPECT_NE(check.caps.begin()->find("width=(int)162, height=(int)120"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OrvynSrcFormats,
    ::testing::Values(
        NativeCase{"Mono8", "Mono8", "", "video/x-raw, format=(string)GRAY8", Form::CameraBytes},
        NativeCase{"Mono12", "Mono12", "", "video/x-raw, format=(string)GRAY16_LE", Form::Mono16},
        NativeCase{"Mono16", "Mono16", "", "video/x-raw, format=(string)GRAY16_LE", Form::CameraBytes},
        NativeCase{"Mono10p", "Mono10p", "", "video/x-raw, format=(string)GRAY16_LE", Form::Mono16},
        NativeCase{"BayerRG8", "BayerRG8", "", "video/x-bayer, format=(string)rggb", Form::CameraBytes},
        NativeCase{"BayerBG8", "BayerBG8", "", "video/x-bayer, format=(string)bggr", Form::CameraBytes},
        NativeCase{"RGB8", "RGB8", "", "video/x-raw, format=(string)RGB", Form::Rgb},
        NativeCase{"BGR8", "BGR8", "", "video/x-raw, format=(string)BGR", Form::CameraBytes},
        NativeCase{"UYVY", "YUV422_8_UYVY", "", "video/x-raw, format=(string)UYVY", Form::CameraBytes},
        NativeCase{"YCbCr422", "YCbCr422_8", "", "video/x-raw, format=(string)YUY2", Form::CameraBytes},
        NativeCase{"BayerGB8AsRgbWhenAsked", "BayerGB8", "video/x-raw,format=RGB ! ",
                   "video/x-raw, format=(string)RGB", Form::Rgb},
        NativeCase{"BayerRG12AsRgb", "BayerRG12", "", "video/x-raw, format=(string)RGB", Form::Rgb}),
    [](const auto &info) { return std::string(info.param.name); });

// On an implementation of the camera API that offers RGB24 alone, the element gives RGB for a grey camera
// (whose GRAY8 downstream would take) instead of frames in a mode it could not set.
TEST(OrvynSrcFormats, givesRgbWhereTheLibraryRefusesTheCamerasOwnMode) {
    EmulatorProcess cam(testAddress(15), cameraOptions({"--pixel-format", "Mono8"}));
    const auto r =
        runTool({"/usr/bin/env", std::string("LD_PRELOAD=") + ORVYN_RGB_ONLY_PRELOAD, tool("gst-launch-1.0"),
                 "-v", "orvynsrc", "device-id=" + std::to_string(kDevice), "num-buffers=5", "!", "fakesink"},
                30s);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.out.find("orvynsrc0.GstPad:src: caps = video/x-raw, format=(string)RGB"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("GRAY8"), std::string::npos) << r.out;
}

namespace {

struct ConvertingCase {
    const char *name;
    const char *pixelFormat;
    const char *converter;
    friend void PrintTo(const ConvertingCase &c, std::ostream *os) { *os << c.name; }
};

}  // namespace

class OrvynSrcConverted : public ::testing::TestWithParam<ConvertingCase> {};

// As a user writes them: `orvynsrc ! bayer2rgb` for a Bayer camera, `orvynsrc ! videoconvert` for any;
// the frames come out as RGB that still carries the camera's frame numbers.
TEST_P(OrvynSrcConverted, runsWithGStreamersOwnConverters) {
    const auto &c = GetParam();
    if (!gst_element_factory_find(c.converter)) GTEST_SKIP() << c.converter << " is not installed";
    EmulatorProcess cam(testAddress(13), cameraOptions({"--pixel-format", c.pixelFormat}));
    std::vector<std::uint32_t> numbers;
    std::size_t frames = 0;
    LocalRun run;
    const std::string converters =
        std::string(c.converter) + (c.converter == std::string("videoconvert") ? "" : " ! videoconvert");
    runLocal("orvynsrc device-id=" + std::to_string(kDevice) + " num-buffers=4 ! " + converters +
                 " ! video/x-raw,format=RGB ! fakesink name=sink",
             run, [&](GstBuffer *b, GstCaps *caps) {
                 int w = 0, h = 0;
                 const auto rgb = packedPixels(b, caps, 3, w, h);
                 ++frames;
                 if (auto n = orvyn::emulator::decodeTestPatternFrameNumber(rgb, w, h)) numbers.push_back(*n);
             });
    ASSERT_TRUE(run.eos) << errorText(run);
    EXPECT_EQ(frames, 4u);
    EXPECT_EQ(numbers.size(), frames) << "every frame carries the camera's pattern";
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OrvynSrcConverted,
    ::testing::Values(ConvertingCase{"BayerGR8ThroughBayer2rgb", "BayerGR8", "bayer2rgb"},
                      ConvertingCase{"UyvyThroughVideoconvert", "YUV422_8_UYVY", "videoconvert"},
                      ConvertingCase{"Mono12ThroughVideoconvert", "Mono12", "videoconvert"}),
    [](const auto &info) { return std::string(info.param.name); });

namespace {

// A client's camera in a multicast group of its own, in `format` at `width` x `height`.
std::vector<std::string> groupCamera(const char *format, std::uint32_t width, std::uint32_t height) {
    return {"--device-id",    std::to_string(kDevice),
            "--width",        std::to_string(width),
            "--height",       std::to_string(height),
            "--fps",          "30",
            "--multicast",    "on",
            "--multicast-ip", testGroup(6),
            "--pixel-format", format};
}

// The camera and its master pipeline; once the client has had `after` buffers (counted by seen()), the
// master stops, the camera is killed and comes back with the `then` options, and the master starts again.
class RestartingCamera {
public:
    RestartingCamera(std::vector<std::string> first, std::vector<std::string> then, std::size_t after) {
        camera_.emplace(testAddress(14), first);
        setPassive(1);
        master_ = std::make_unique<MasterPipeline>();
        thread_ = std::thread([this, then, after] {
            for (auto until = std::chrono::steady_clock::now() + 10s;
                 seen_ < after && std::chrono::steady_clock::now() < until;)
                std::this_thread::sleep_for(10ms);
            master_.reset();
            camera_->stop(SIGKILL);
            camera_.emplace(testAddress(14), then);
            master_ = std::make_unique<MasterPipeline>();
        });
    }
    ~RestartingCamera() { thread_.join(); }
    void seen() { ++seen_; }

private:
    std::optional<EmulatorProcess> camera_;
    std::unique_ptr<MasterPipeline> master_;
    std::atomic<std::size_t> seen_{0};
    std::thread thread_;
};

std::string infoText(const LocalRun &run) {
    std::string text;
    for (auto *m : run.of(GST_MESSAGE_INFO)) {
        GError *e = nullptr;
        gst_message_parse_info(m, &e, nullptr);
        text += std::string(e->message) + "\n";
        g_error_free(e);
    }
    return text;
}

}  // namespace

// The camera behind a client's virtual device restarts in another pixel format and a smaller size (grey
// of 12 bits, then 8-bit Bayer): the element negotiates caps again, says so on the bus, and every buffer
// on either side holds the pattern in the form and size its caps name.
TEST(OrvynSrcRenegotiates, whenTheCameraRestartsInAnotherPixelFormatAndSize) {
    auto camera = std::make_unique<RestartingCamera>(groupCamera("Mono12", kWidth, kHeight),
                                                     groupCamera("BayerRG8", 100, 80), 5);
    PatternCheck grey{{orvyn::protocol::PIXEL_FORMAT_MONO12, Form::Mono16}, {}};
    PatternCheck bayer{{orvyn::protocol::PIXEL_FORMAT_BAYER_RG8, Form::CameraBytes}, {}};
    LocalRun run;
    runLocal(
        "orvynsrc camera-id=50 add-virtual-device=true error-handling=2 device-id=" +
            std::to_string(kDevice) + " num-buffers=20 ! fakesink name=sink",
        run,
        [&](GstBuffer *b, GstCaps *caps) {
            camera->seen();
            const std::string name = gst_structure_get_name(gst_caps_get_structure(caps, 0));
            (name == "video/x-bayer" ? bayer : grey)(b, caps);
        },
        30s);
    camera.reset();
    ASSERT_TRUE(run.eos) << errorText(run);
    EXPECT_GE(grey.frames, 5u);
    EXPECT_GE(bayer.frames, 5u) << "frames after the restart";
    EXPECT_EQ(grey.frames + bayer.frames, 20u);
    ASSERT_EQ(grey.caps.size(), 1u);
    EXPECT_EQ(grey.caps.begin()->rfind("video/x-raw, format=(string)GRAY16_LE", 0), 0u);
    ASSERT_EQ(bayer.caps.size(), 1u);
    EXPECT_EQ(
        bayer.caps.begin()->rfind("video/x-bayer, format=(string)rggb, width=(int)100, height=(int)80", 0),
        0u)
        << *bayer.caps.begin();
    EXPECT_NE(infoText(run).find("the camera's stream changed to BayerRG8 frames of 100 x 80 pixels"),
              std::string::npos)
        << infoText(run);
    EXPECT_EQ(virtualDeviceCount(), 0u);
}

// Restarted with an image larger than the element's image memory holds (RGB of the open's size, which
// takes a Bayer frame of up to three times the pixels), the camera's frames no longer fit: the stream
// ends with an error that says so, and no buffer of the new frames goes out.
TEST(OrvynSrcRenegotiates, failsClearlyWhenTheCameraRestartsWithALargerImage) {
    auto camera = std::make_unique<RestartingCamera>(groupCamera("BayerRG8", kWidth, kHeight),
                                                     groupCamera("BayerRG8", 400, 300), 3);
    std::set<std::string> caps;
    LocalRun run;
    runLocal(
        "orvynsrc camera-id=51 add-virtual-device=true error-handling=2 device-id=" +
            std::to_string(kDevice) + " num-buffers=40 ! fakesink name=sink",
        run,
        [&](GstBuffer *, GstCaps *c) {
            camera->seen();
            gchar *text = gst_caps_to_string(c);
            caps.insert(text);
            g_free(text);
        },
        30s);
    camera.reset();
    EXPECT_FALSE(run.eos);
    EXPECT_NE(errorText(run).find("no longer fit the image memory of 162 x 120 pixels made at the open"),
              std::string::npos)
        << errorText(run);
    ASSERT_EQ(caps.size(), 1u) << "buffers of the first size only";
    EXPECT_NE(caps.begin()->find("width=(int)162, height=(int)120"), std::string::npos);
    EXPECT_EQ(virtualDeviceCount(), 0u);
}
