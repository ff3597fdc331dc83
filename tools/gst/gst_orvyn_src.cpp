// The element opens the camera in start(), waits for the first frame (the stream's frame rate comes with
// it) and fixes its caps from the sensor size; create() hands out each new frame once. Buffer times are
// the GVSP leader timestamps, laid onto the pipeline's running time at the first frame; the block id is
// the buffer offset.
#include "gst_orvyn_src.h"

#include <gst/video/video.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "camera_stream.h"
#include "tool_failure.h"
#include "virtual_device_record.h"

// Turns camera frames into timed GStreamer buffers, with everything tied to one open camera held
// in a Session that start creates and stop deletes. start reads the first frame to learn the frame
// rate and parks it in pending; create takes it from there before it asks the stream for newer
// ones. Each frame is copied into its own buffer, timed by frameTime and followed by reportLosses,
// which compares the counters with those last reported. Two things are shared between threads: the
// unlocking flag, which ends a wait in nextFrame, and lastStats, which statsLock guards for
// readers of the stats property.
GST_DEBUG_CATEGORY_STATIC(gst_orvyn_src_debug);
#define GST_CAT_DEFAULT gst_orvyn_src_debug

using orvyn::tools::CameraStream;
using orvyn::tools::Failure;
using orvyn::tools::StreamSource;

namespace {

enum {
    // GObject reserves property ID 0, so the real IDs start at 1.
    PROP_0,
    PROP_DEVICE_ID,
    PROP_CAMERA_ID,
    PROP_ERROR_HANDLING,
    PROP_ADD_VIRTUAL_DEVICE,
    PROP_TIMEOUT,
    PROP_STATS,
};

constexpr guint kDefaultTimeoutMs = 5000;

// What the element holds between start() and stop(); a C++ object beside the GObject instance.
struct Session {
    // Members are destroyed in reverse order, so lease must stay declared before stream: the
    // camera is closed first and only then is its virtual device removed.
    std::unique_ptr<orvyn::tools::VirtualDeviceLease> lease;
    std::unique_ptr<CameraStream> stream;
    // The pixels are a view into the stream's memory and stay valid only because nothing calls
    // nextFrame again until create has taken this frame.
    std::optional<CameraStream::Frame> pending;  // the first frame, read in start()
    GstVideoInfo info{};
    // Whole frames per second as the first frame reported them; 0 means unknown. Caps, buffer
    // durations and latency all derive from this one value, so they agree with each other.
    guint frameRate = 0;
    // The running time and camera timestamp of the first frame, to lay camera time onto the pipeline.
    bool anchored = false;
    // Valid only while anchored is true. Both anchors are set together in frameTime, since a
    // running time paired with ticks of another frame would shift every later timestamp.
    GstClockTime anchorRunning = 0;
    guint64 anchorTicks = 0;
    // Sequence number of the last frame handed out, 0 before the first; create finds gaps with it.
    guint64 lastSequence = 0;
    StreamStats reported{};  // counters as of the last QoS message
    guint64 pushed = 0;
};

}  // namespace

// GObject allocates this struct as zeroed memory and runs no C++ constructors or destructors.
// Members that need them are therefore held by pointer, created in init or start and deleted in
// stop or finalize.
struct _GstOrvynSrc {
    GstPushSrc parent;
    guint deviceId;
    guint cameraId;
    gint errorHandling;
    gboolean addVirtualDevice;
    guint timeoutMs;
    // Set by unlock and read by the streaming thread inside nextFrame, hence atomic. It belongs to
    // the element rather than the Session, so unlock can be called when no camera is open.
    std::atomic<bool> *unlocking;
    Session *session;
    GMutex statsLock;
    // A copy outside the Session, so the stats property can be read from other threads and still
    // answers after stop.
    StreamStats lastStats;
};

// Generates gst_orvyn_src_get_type and the gst_orvyn_src_parent_class pointer used below, and ties
// in the class_init and init functions by their names.
G_DEFINE_TYPE(GstOrvynSrc, gst_orvyn_src, GST_TYPE_PUSH_SRC)

static GstStaticPadTemplate srcTemplate = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-raw, format=(string)RGB, width=(int)[1, MAX], height=(int)[1, MAX], "
                    "framerate=(fraction)[0/1, MAX]"));

namespace {

// An element error with the message for the user and, in the debug text, the library's status.
void postFailure(GstOrvynSrc *self, const Failure &f, bool opening) {
    // A negative status marks a failure the tool found itself, for which there is no library
    // status to name.
    const std::string debug = f.status() >= 0 ? "camera library status " + std::to_string(f.status()) + " (" +
                                                    orvyn::statusName(f.status()) + ")"
                                              : std::string("found by orvynsrc, not the camera library");
    // The two branches differ only in the error code: applications can tell a camera that would
    // not open from one that failed while streaming. The macro needs the code as a literal name,
    // so it cannot be chosen by a variable.
    if (opening)
        GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ, ("%s", f.what()), ("%s", debug.c_str()));
    else
        GST_ELEMENT_ERROR(self, RESOURCE, READ, ("%s", f.what()), ("%s", debug.c_str()));
}

// Uses the steady clock, so changes of the system time neither shorten nor stretch a wait.
CameraStream::Clock::time_point deadlineIn(guint ms) {
    return CameraStream::Clock::now() + std::chrono::milliseconds(ms);
}

// Running time is the pipeline clock minus the element's base time: a clock at 105 s with a base
// of 100 s gives 5 s. Without a clock there is no such time and the result is GST_CLOCK_TIME_NONE,
// which callers have to check.
GstClockTime runningTimeNow(GstOrvynSrc *self) {
    GstClock *clock = gst_element_get_clock(GST_ELEMENT(self));
    // The clock is a new reference when there is one, so it is released below after its single
    // use.
    if (!clock) return GST_CLOCK_TIME_NONE;
    const GstClockTime now = gst_clock_get_time(clock);
    gst_object_unref(clock);
    const GstClockTime base = gst_element_get_base_time(GST_ELEMENT(self));
    // GstClockTime is unsigned, so a clock still behind the base time would wrap to a huge value
    // without this test.
    return now > base ? now - base : 0;
}

// Camera time from the leader, laid onto the running time at the first frame. A frame without a
// leader timestamp, or a camera whose clock has run off by more than a second, falls back to (and
// re-anchors at) the running time of its arrival.
GstClockTime frameTime(GstOrvynSrc *self, Session &s, const FrameInfo &info) {
    const GstClockTime now = runningTimeNow(self);
    // Without both values no camera time can be computed. The anchor is left alone, so the next
    // frame with a timestamp carries on from it.
    if (info.timestamp == 0 || info.tickFrequency == 0) return now;
    // The comparison also guards the unsigned subtraction below: a camera whose counter restarted
    // would otherwise yield an enormous time.
    if (s.anchored && info.timestamp >= s.anchorTicks) {
        // With the anchor at 2 s and 1,000,000 ticks and a frequency of 1,000,000 per second, a
        // frame at 1,040,000 ticks gets 2 s + 40 ms. The scale function keeps the product of ticks
        // and GST_SECOND from overflowing 64 bits.
        const GstClockTime t = s.anchorRunning + gst_util_uint64_scale(info.timestamp - s.anchorTicks,
                                                                       GST_SECOND, info.tickFrequency);
        // Camera time is kept while it lies less than a second from the running time on either
        // side, so arrival jitter does not reach the timestamps. Without a clock there is nothing
        // to compare with and it is kept as well.
        if (!GST_CLOCK_TIME_IS_VALID(now) ||
            std::llabs(GST_CLOCK_DIFF(t, now)) < static_cast<gint64>(GST_SECOND))
            return t;
    }
    if (!GST_CLOCK_TIME_IS_VALID(now)) return GST_CLOCK_TIME_NONE;
    // Reached by the first timed frame and by one whose camera time no longer fits. Anchoring anew
    // lets the following frames be spaced by the camera again.
    s.anchored = true;
    s.anchorRunning = now;
    s.anchorTicks = info.timestamp;
    return now;
}

// Posts a QoS message (and an element message with the counts) when frames were dropped or came
// incomplete since the last one.
void reportLosses(GstOrvynSrc *self, Session &s, const StreamStats &stats, GstClockTime pts,
                  GstClockTime duration) {
    // Done before the early return, so the stats property follows each frame even when nothing was
    // lost. The lock covers just the copy, not the posting of messages.
    g_mutex_lock(&self->statsLock);
    self->lastStats = stats;
    g_mutex_unlock(&self->statsLock);
    // The library's counters are running totals: if 3 drops were reported before and the total is
    // now 5, this is 2.
    const guint64 dropped = stats.framesDropped - s.reported.framesDropped;
    const guint64 incomplete = stats.framesIncomplete - s.reported.framesIncomplete;
    if (dropped == 0 && incomplete == 0) return;
    // Updated only when a report goes out, so each loss is counted in exactly one element message.
    s.reported = stats;
    GstMessage *qos = gst_message_new_qos(GST_OBJECT(self), TRUE, pts, GST_CLOCK_TIME_NONE, pts, duration);
    // The QoS message carries totals since the start, while the element message below carries the
    // increase since the last report.
    gst_message_set_qos_stats(qos, GST_FORMAT_BUFFERS, s.pushed, stats.framesDropped);
    GstStructure *details = gst_structure_new("orvyn-losses", "frames-dropped", G_TYPE_UINT64, dropped,
                                              "frames-incomplete", G_TYPE_UINT64, incomplete, nullptr);
    // Posting takes ownership of the message, and the message owns the structure, so nothing is
    // freed here.
    gst_element_post_message(GST_ELEMENT(self), gst_message_new_element(GST_OBJECT(self), details));
    gst_element_post_message(GST_ELEMENT(self), qos);
}

}  // namespace

static gboolean gst_orvyn_src_start(GstBaseSrc *base) {
    auto *self = GST_ORVYN_SRC(base);
    // Held by a unique_ptr until everything has succeeded: a failure on the way destroys the
    // Session on return, which closes the camera and removes an added virtual device.
    auto session = std::make_unique<Session>();
    try {
        StreamSource source{StreamSource::Road::Controller, self->deviceId};
        // A camera-id wins over a device-id. With both set, device-id only names the real camera
        // for add-virtual-device and is otherwise not used.
        if (self->cameraId != 0) {
            source = {StreamSource::Road::Virtual, self->cameraId};
            if (self->addVirtualDevice) {
                if (self->deviceId == 0)
                    throw Failure(
                        "add-virtual-device needs device-id, the real camera whose stream it receives");
                // Must come before the CameraStream, which opens the virtual device by the camera
                // ID that this step registers.
                session->lease =
                    std::make_unique<orvyn::tools::VirtualDeviceLease>(orvyn::tools::virtualDeviceFor(
                        self->deviceId, static_cast<std::int32_t>(self->cameraId), self->errorHandling));
            }
        } else if (self->deviceId == 0) {
            throw Failure("set device-id (the camera, as its controller) or camera-id (a virtual device)");
        }
        session->stream = std::make_unique<CameraStream>(source);
        // Blocks the state change for up to the timeout. The frame rate is known only from a
        // frame, and the caps need it before negotiation.
        session->pending = session->stream->nextFrame(deadlineIn(self->timeoutMs), self->unlocking);
        if (!session->pending)
            throw Failure("no frame from " + source.describe() + " within " +
                          std::to_string(self->timeoutMs) + " ms");
    } catch (const Failure &f) {
        postFailure(self, f, true);
        return FALSE;
    }
    session->frameRate = session->pending->info.frameRate;
    // Setting the format resets the whole structure, so the frame rate has to be filled in
    // afterwards.
    gst_video_info_set_format(&session->info, GST_VIDEO_FORMAT_RGB, session->stream->width(),
                              session->stream->height());
    // A frame rate of 0 becomes 0/1, which GStreamer reads as variable and the pad template
    // admits.
    GST_VIDEO_INFO_FPS_N(&session->info) = static_cast<gint>(session->frameRate);
    GST_VIDEO_INFO_FPS_D(&session->info) = 1;
    // From here on the element owns the Session and stop deletes it.
    self->session = session.release();
    return TRUE;
}

static gboolean gst_orvyn_src_stop(GstBaseSrc *base) {
    auto *self = GST_ORVYN_SRC(base);
    // Deleting a null pointer does nothing, so stopping without an open camera is harmless.
    delete self->session;  // closes the camera, then removes a virtual device it added
    self->session = nullptr;
    return TRUE;
}

static GstCaps *gst_orvyn_src_get_caps(GstBaseSrc *base, GstCaps *filter) {
    auto *self = GST_ORVYN_SRC(base);
    // Before start only the template is known; afterwards the caps are one fixed size and rate.
    // Either way this is a new reference that the function owns.
    GstCaps *caps = self->session ? gst_video_info_to_caps(&self->session->info)
                                  : gst_pad_get_pad_template_caps(GST_BASE_SRC_PAD(base));
    if (filter) {
        // Intersecting leaves both inputs owned as before, hence the unref of caps; filter stays
        // with the caller. The filter comes first so that the result keeps the order the peer
        // prefers.
        GstCaps *both = gst_caps_intersect_full(filter, caps, GST_CAPS_INTERSECT_FIRST);
        gst_caps_unref(caps);
        caps = both;
    }
    return caps;
}

static gboolean gst_orvyn_src_query(GstBaseSrc *base, GstQuery *query) {
    auto *self = GST_ORVYN_SRC(base);
    // Without a Session the frame rate is unknown, so the query goes to the base class like all
    // others.
    if (GST_QUERY_TYPE(query) == GST_QUERY_LATENCY && self->session) {
        // A frame is out once its block is whole: one frame period behind the camera.
        const guint fps = self->session->frameRate;
        // At 25 frames per second this is 40 ms. Sinks add it to their schedule; with too small a
        // value frames would arrive late at a synchronising sink.
        const GstClockTime latency = fps > 0 ? gst_util_uint64_scale(GST_SECOND, 1, fps) : 0;
        // The arguments say that the source is live and that no upper limit of the latency is
        // known.
        gst_query_set_latency(query, TRUE, latency, GST_CLOCK_TIME_NONE);
        return TRUE;
    }
    return GST_BASE_SRC_CLASS(gst_orvyn_src_parent_class)->query(base, query);
}

// The base class calls this from another thread when create has to return, for instance on a flush
// or a stop. It only raises the flag; the waiting nextFrame sees it and gives up.
static gboolean gst_orvyn_src_unlock(GstBaseSrc *base) {
    GST_ORVYN_SRC(base)->unlocking->store(true);
    return TRUE;
}

// Lowers the flag before streaming resumes; left raised, it would make later waits end without a
// frame.
static gboolean gst_orvyn_src_unlock_stop(GstBaseSrc *base) {
    GST_ORVYN_SRC(base)->unlocking->store(false);
    return TRUE;
}

static GstFlowReturn gst_orvyn_src_create(GstPushSrc *push, GstBuffer **out) {
    auto *self = GST_ORVYN_SRC(push);
    // The base class calls create only between a successful start and stop, so the Session exists.
    Session &s = *self->session;
    std::optional<CameraStream::Frame> frame;
    StreamStats stats{};
    try {
        if (s.pending)
            frame = std::exchange(s.pending, std::nullopt);
        else
            frame = s.stream->nextFrame(deadlineIn(self->timeoutMs), self->unlocking);
        if (!frame) {
            // An empty result means either a raised flag or a passed deadline. The first is a
            // normal interruption and must not post an error; the second ends the stream with one.
            if (self->unlocking->load()) return GST_FLOW_FLUSHING;
            throw Failure("no frame from " + s.stream->source().describe() + " for " +
                          std::to_string(self->timeoutMs) + " ms");
        }
        stats = s.stream->stats();
    } catch (const Failure &f) {
        postFailure(self, f, false);
        return GST_FLOW_ERROR;
    }

    // The size comes from the video info and includes row padding, so it can be larger than the
    // stream's frameBytes.
    GstBuffer *buffer = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&s.info), nullptr);
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_WRITE);
    // GStreamer rows start on 4-byte boundaries; the library's rows lie width * 3 bytes apart.
    const std::size_t row = std::size_t{s.stream->width()} * 3;
    // A width of 641 gives rows of 1923 bytes but a stride of 1924. One single copy of the whole
    // image would slant it at such widths.
    const std::size_t stride = GST_VIDEO_INFO_PLANE_STRIDE(&s.info, 0);
    // The copy has to finish before the next nextFrame call, which ends the validity of the source
    // pixels.
    for (std::uint32_t y = 0; y < s.stream->height(); ++y)
        std::memcpy(map.data + y * stride, frame->pixels.data() + y * row, row);
    gst_buffer_unmap(buffer, &map);

    const FrameInfo &info = frame->info;
    const GstClockTime duration =
        s.frameRate > 0 ? gst_util_uint64_scale(GST_SECOND, 1, s.frameRate) : GST_CLOCK_TIME_NONE;
    // May be GST_CLOCK_TIME_NONE when there is no clock and no usable anchor.
    const GstClockTime pts = frameTime(self, s, info);
    GST_BUFFER_PTS(buffer) = pts;
    GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DURATION(buffer) = duration;
    GST_BUFFER_OFFSET(buffer) = info.blockId;
    GST_BUFFER_OFFSET_END(buffer) = info.blockId + 1;
    // Incomplete images are still passed on; the flag leaves it to downstream elements whether to
    // use them.
    if (!info.complete) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_CORRUPTED);
    // Going from sequence 7 to 9 marks a discontinuity, from 7 to 8 does not. The first frame has
    // no predecessor to compare with.
    if (s.lastSequence != 0 && info.sequence > s.lastSequence + 1)
        GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
    s.lastSequence = info.sequence;
    // Counted before reportLosses, so its total of processed buffers includes this one.
    ++s.pushed;
    reportLosses(self, s, stats, pts, duration);
    *out = buffer;
    return GST_FLOW_OK;
}  // namespace

// Only stores the values, since GObject has already checked them against the ranges installed in
// class_init. They take effect at the next start, except for the timeout, which create reads again
// for each wait.
static void gst_orvyn_src_set_property(GObject *object, guint id, const GValue *value, GParamSpec *spec) {
    auto *self = GST_ORVYN_SRC(object);
    switch (id) {
        case PROP_DEVICE_ID:
            self->deviceId = g_value_get_uint(value);
            break;
        case PROP_CAMERA_ID:
            self->cameraId = g_value_get_uint(value);
            break;
        case PROP_ERROR_HANDLING:
            self->errorHandling = g_value_get_int(value);
            break;
        case PROP_ADD_VIRTUAL_DEVICE:
            self->addVirtualDevice = g_value_get_boolean(value);
            break;
        case PROP_TIMEOUT:
            self->timeoutMs = g_value_get_uint(value);
            break;
        default:
            G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
    }
}

static void gst_orvyn_src_get_property(GObject *object, guint id, GValue *value, GParamSpec *spec) {
    auto *self = GST_ORVYN_SRC(object);
    switch (id) {
        case PROP_DEVICE_ID:
            g_value_set_uint(value, self->deviceId);
            break;
        case PROP_CAMERA_ID:
            g_value_set_uint(value, self->cameraId);
            break;
        case PROP_ERROR_HANDLING:
            g_value_set_int(value, self->errorHandling);
            break;
        case PROP_ADD_VIRTUAL_DEVICE:
            g_value_set_boolean(value, self->addVirtualDevice);
            break;
        case PROP_TIMEOUT:
            g_value_set_uint(value, self->timeoutMs);
            break;
        case PROP_STATS: {
            // Copies under the lock and builds the structure outside it, so the streaming thread
            // is held up as briefly as possible.
            g_mutex_lock(&self->statsLock);
            const StreamStats st = self->lastStats;
            g_mutex_unlock(&self->statsLock);
            // Hands the new structure over to the value without a copy; the value frees it.
            g_value_take_boxed(
                value,
                gst_structure_new(
                    "orvyn-stats", "frames-complete", G_TYPE_UINT64, st.framesComplete, "frames-incomplete",
                    G_TYPE_UINT64, st.framesIncomplete, "frames-dropped", G_TYPE_UINT64, st.framesDropped,
                    "frames-delivered", G_TYPE_UINT64, st.framesDelivered, "packets-received", G_TYPE_UINT64,
                    st.packetsReceived, "packets-lost", G_TYPE_UINT64, st.packetsLost, "packets-resent",
                    G_TYPE_UINT64, st.packetsResent, "packets-bad", G_TYPE_UINT64, st.packetsBad, nullptr));
            break;
        }
        default:
            G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
    }
}

// Runs when the last reference is gone. The chain to the parent has to come last, because it
// releases the instance itself.
static void gst_orvyn_src_finalize(GObject *object) {
    auto *self = GST_ORVYN_SRC(object);
    delete self->session;
    delete self->unlocking;
    g_mutex_clear(&self->statsLock);
    G_OBJECT_CLASS(gst_orvyn_src_parent_class)->finalize(object);
}

static void gst_orvyn_src_class_init(GstOrvynSrcClass *klass) {
    auto *object = G_OBJECT_CLASS(klass);
    auto *element = GST_ELEMENT_CLASS(klass);
    auto *base = GST_BASE_SRC_CLASS(klass);
    auto *push = GST_PUSH_SRC_CLASS(klass);
    object->set_property = gst_orvyn_src_set_property;
    object->get_property = gst_orvyn_src_get_property;
    object->finalize = gst_orvyn_src_finalize;

    // GST_PARAM_MUTABLE_READY documents that a property may be changed up to the READY state;
    // GObject does not enforce it.
    const auto flags =
        static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY);
    // The upper bound keeps the ID below the selector marker, and 0 stands for not set, which
    // start checks.
    g_object_class_install_property(
        object, PROP_DEVICE_ID,
        g_param_spec_uint(
            "device-id", "Device ID",
            "The camera to open as its controller (without camera-id), or the real camera whose "
            "virtual device add-virtual-device adds",
            0, SELECT_BY_DEVICE_ID - 1, 0, flags));
    g_object_class_install_property(
        object, PROP_CAMERA_ID,
        g_param_spec_uint("camera-id", "Camera ID",
                          "A virtual device to receive passively, as a client does (0: none, use device-id)",
                          0, 254, 0, flags));
    g_object_class_install_property(
        object, PROP_ERROR_HANDLING,
        g_param_spec_int(
            "error-handling", "Error handling",
            "For add-virtual-device: 1 refuse incomplete images, 2 ignore image errors, 3 merge and "
            "release on complete, 4 merge and release on new image",
            ERROR_HANDLING_REFUSE_INCOMPLETE, ERROR_HANDLING_MERGE_ON_NEW, ERROR_HANDLING_REFUSE_INCOMPLETE,
            flags));
    g_object_class_install_property(
        object, PROP_ADD_VIRTUAL_DEVICE,
        g_param_spec_boolean(
            "add-virtual-device", "Add virtual device",
            "Add the virtual device camera-id for device-id's multicast stream when starting and "
            "remove it when stopping (the passive multicast mode must be on)",
            FALSE, flags));
    // The minimum of 1 rules out a wait that has expired before it begins.
    g_object_class_install_property(
        object, PROP_TIMEOUT,
        g_param_spec_uint("timeout", "Timeout", "Milliseconds to wait for a frame before posting an error", 1,
                          G_MAXUINT, kDefaultTimeoutMs, flags));
    // Read-only, so it has no case in set_property.
    g_object_class_install_property(
        object, PROP_STATS,
        g_param_spec_boxed(
            "stats", "Stream counters",
            "The library's stream counters as of the newest frame (frames complete, incomplete, "
            "dropped, delivered; packets received, lost, resent, bad)",
            GST_TYPE_STRUCTURE, static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));

    gst_element_class_set_static_metadata(
        element, "Orvyn camera source", "Source/Video/Network",
        "Live RGB frames of a network camera through the Orvyn camera library", "Orvyn Multicast project");
    // The base class looks up this template by the name "src" to create its pad, so the name must
    // not change.
    gst_element_class_add_static_pad_template(element, &srcTemplate);

    // The base class calls start on the way from READY to PAUSED and stop on the way back; create
    // runs in its streaming thread in between.
    base->start = gst_orvyn_src_start;
    base->stop = gst_orvyn_src_stop;
    base->get_caps = gst_orvyn_src_get_caps;
    base->query = gst_orvyn_src_query;
    base->unlock = gst_orvyn_src_unlock;
    base->unlock_stop = gst_orvyn_src_unlock_stop;
    push->create = gst_orvyn_src_create;
    GST_DEBUG_CATEGORY_INIT(gst_orvyn_src_debug, "orvynsrc", 0, "Orvyn camera source");
}

static void gst_orvyn_src_init(GstOrvynSrc *self) {
    self->deviceId = 0;
    self->cameraId = 0;
    self->errorHandling = ERROR_HANDLING_REFUSE_INCOMPLETE;
    self->addVirtualDevice = FALSE;
    self->timeoutMs = kDefaultTimeoutMs;
    self->unlocking = new std::atomic<bool>(false);
    self->session = nullptr;
    g_mutex_init(&self->statsLock);
    self->lastStats = StreamStats{};
    // A live source produces no buffers in PAUSED, so the frame read in start waits in pending
    // until the pipeline plays.
    gst_base_src_set_live(GST_BASE_SRC(self), TRUE);
    // The base class works in bytes by default; buffers with timestamps need a segment in time.
    gst_base_src_set_format(GST_BASE_SRC(self), GST_FORMAT_TIME);
}

static gboolean plugin_init(GstPlugin *plugin) {
    // With rank NONE automatic element selection passes over it, so pipelines have to name
    // orvynsrc.
    return gst_element_register(plugin, "orvynsrc", GST_RANK_NONE, GST_TYPE_ORVYN_SRC);
}

// GST_PLUGIN_DEFINE expands to code that uses PACKAGE, so it has to be defined before.
#define PACKAGE "orvyn"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, orvyn, "Orvyn network camera elements", plugin_init,
                  ORVYN_VERSION, "Proprietary", "OrvynMulticast", "https://orvyn.invalid")
