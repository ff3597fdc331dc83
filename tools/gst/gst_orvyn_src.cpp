// The element opens the camera in start() and starts its receiving thread, which takes every frame
// the library finishes into one of a small pool of image memories (the library's one copy) and queues
// it; create() wraps the next queued frame in a buffer that lends that memory downstream until
// GStreamer releases it. Caps are fixed from the first frame (its frame rate comes with it) on the
// streaming thread: the camera's own form first where downstream takes it, else RGB (pixel_caps.h),
// and the library's colour mode follows the choice. A frame of another format or size than the caps
// (a virtual device's camera restarted with other settings) negotiates them again. A frame the thread could
// not take (every memory still downstream or queued) is counted and reported as QoS. Buffer times are the
// GVSP leader timestamps, laid onto the pipeline's running time at the first frame; the block id is the
// buffer offset.
//
// Pauses of the stream are waited through (the library follows a restarted stream); after `timeout`
// without a frame the element asks the camera whether it still answers, and when it does not, ends
// the stream with EOS, so muxers finish their files, and says why in a warning.
#include "gst_orvyn_src.h"

#include <gst/video/video.h>

#include <atomic>
#include <cassert>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "camera_stream.h"
#include "device_id.h"
#include "pixel_caps.h"
#include "protocol/pixel_format.h"
#include "stream_counters.h"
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

using orvyn::gst::PixelOffer;
using orvyn::tools::CameraStream;
using orvyn::tools::Failure;
using orvyn::tools::StreamSource;

namespace {

enum {
    PROP_0,
    PROP_DEVICE_ID,
    PROP_CAMERA_ID,
    PROP_ERROR_HANDLING,
    PROP_ADD_VIRTUAL_DEVICE,
    PROP_TIMEOUT,
    PROP_STATS,
    PROP_FRAMES_DROPPED,
};

constexpr guint kDefaultTimeoutMs = 5000;
// Image memories per open camera: the one being filled, a few queued or downstream (a sink that
// holds one, a queue of a few). The library allows 16.
constexpr std::size_t kPoolSize = 6;

// The camera, its image memories and the receiving thread. Shared by the element and every buffer
// downstream that wraps one of its memories, so the camera closes (and a virtual device it added goes)
// only once the last such buffer came back.
class Session {
public:
    struct Ready {
        std::size_t slot;
        FrameInfo info;
        guint64 skipped;  // frames the library finished before this one that the thread could not take
        int colourMode;   // the mode the library copied it in
    };
    // What create() gets: a frame, the end of the stream (why in `ended`), or nothing (unlocking).
    struct Next {
        std::optional<Ready> frame;
        bool ended = false;
        bool failed = false;  // the library failed (not the camera gone)
        std::string why;
    };

    Session(std::unique_ptr<orvyn::tools::VirtualDeviceLease> lease, std::unique_ptr<CameraStream> stream)
        : lease_(std::move(lease)), stream_(std::move(stream)) {
        slots_.push_back({stream_->activeMemory(), false});
        while (slots_.size() < kPoolSize) slots_.push_back({stream_->addMemory(), false});
    }
    ~Session() {
        stopReceiving();
        stream_.reset();  // closes the camera, then the lease removes a virtual device it added
    }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    CameraStream &stream() { return *stream_; }

    // `element` hears of a quiet stream (an info message); the thread ends before the element goes.
    void startReceiving(GstElement *element, guint timeoutMs) {
        thread_ = std::thread([this, element, timeoutMs] { receive(element, timeoutMs); });
    }
    void stopReceiving() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        stop_.store(true);
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    // Waits for the next queued frame or the end; returns nothing once `unlocking` turns true.
    Next next(const std::atomic<bool> &unlocking) {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (!ready_.empty()) {
                Next n;
                n.frame = ready_.front();
                ready_.pop_front();
                slots_[n.frame->slot].lent = true;
                return n;
            }
            if (ended_) return {std::nullopt, true, failed_, why_};
            if (unlocking.load()) return {};
            changed_.wait_for(lock, std::chrono::milliseconds(20));
        }
    }
    void wake() { changed_.notify_all(); }

    // Frames from the next one on are copied in `offer`'s colour mode, chosen for frames of `format`.
    void wantMode(const PixelOffer &offer, std::uint32_t format) {
        std::lock_guard lock(mutex_);
        wanted_ = {offer.colourMode, offer.bytesPerPixel, format};
    }
    // Whether the library refused `mode` for frames of `format` (another implementation of the camera
    // API may offer RGB24 alone): such offers are left out.
    bool refused(int mode, std::uint32_t format) {
        std::lock_guard lock(mutex_);
        return refused_.count({mode, format}) != 0;
    }

    const std::uint8_t *memoryOf(std::size_t slot) const {
        return reinterpret_cast<const std::uint8_t *>(slots_[slot].memory.data);
    }
    // GStreamer released the buffer that wrapped `slot`.
    void giveBack(std::size_t slot) {
        {
            std::lock_guard lock(mutex_);
            slots_[slot].lent = false;
        }
        changed_.notify_all();
    }
    StreamStats stats() {
        std::lock_guard lock(mutex_);
        return stats_;
    }

private:
    struct Slot {
        CameraStream::Memory memory;
        bool lent;  // downstream, in a buffer
    };

    // A slot neither downstream nor queued nor being filled; `held` is the caller's lock of mutex_.
    std::optional<std::size_t> freeSlot([[maybe_unused]] const std::unique_lock<std::mutex> &held,
                                        std::size_t filling) const {
        assert(held.owns_lock() && held.mutex() == &mutex_);
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            if (i == filling || slots_[i].lent) continue;
            bool queued = false;
            for (const Ready &r : ready_) queued = queued || r.slot == i;
            if (!queued) return i;
        }
        return std::nullopt;
    }

    void end(bool failed, std::string why) {
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
            failed_ = failed;
            why_ = std::move(why);
        }
        changed_.notify_all();
    }

    struct Mode {
        int colourMode;
        std::uint32_t bytesPerPixel;
        std::uint32_t format;
    };

    // Sets the wanted colour mode before the next copy. A grey or the camera's own mode that the library
    // refuses for the stream's format now (it changed) falls back to RGB24, which takes every format, so
    // frames go on and create() negotiates for the new format.
    void applyMode() {
        Mode want;
        {
            std::lock_guard lock(mutex_);
            want = wanted_;
        }
        try {
            stream_->setColorMode(want.colourMode, want.bytesPerPixel);
        } catch (const Failure &f) {
            if (f.status() != STATUS_NOT_SUPPORTED || want.colourMode == COLOR_MODE_RGB24) throw;
            {
                std::lock_guard lock(mutex_);
                refused_.insert({want.colourMode, want.format});
            }
            fallBackToRgb(want.format);
        }
    }
    void fallBackToRgb(std::uint32_t format) {
        const PixelOffer rgb = orvyn::gst::rgbOffer();
        wantMode(rgb, format);
        stream_->setColorMode(rgb.colourMode, rgb.bytesPerPixel);
    }

    void receive(GstElement *element, guint timeoutMs) {
        using Clock = CameraStream::Clock;
        const auto quietLimit = std::chrono::milliseconds(timeoutMs);
        std::size_t filling = 0;  // the memory the library copies the next frame into
        std::uint64_t lastSequence = 0;
        auto lastFrame = Clock::now();
        auto lastProbe = lastFrame;
        bool toldQuiet = false;
        try {
            while (!stop_.load()) {
                applyMode();
                std::optional<CameraStream::Frame> frame;
                try {
                    frame = stream_->nextFrame(Clock::now() + std::chrono::milliseconds(50), &stop_);
                } catch (const Failure &f) {
                    // The stream changed to a format the mode does not take.
                    if (f.status() != STATUS_NOT_SUPPORTED || stream_->colorMode() == COLOR_MODE_RGB24) throw;
                    fallBackToRgb(0);
                    continue;
                }
                const StreamStats stats = stream_->stats();
                std::unique_lock lock(mutex_);
                stats_ = stats;
                if (frame) {
                    // Frames the library finished since the last one taken were not taken; a sequence
                    // that went back is a stream the library began again.
                    const std::uint64_t seq = frame->info.sequence;
                    const guint64 skipped =
                        lastSequence != 0 && seq > lastSequence + 1 ? seq - lastSequence - 1 : 0;
                    lastSequence = seq;
                    ready_.push_back({filling, frame->info, skipped, stream_->colorMode()});
                    lastFrame = lastProbe = Clock::now();
                    toldQuiet = false;
                    changed_.notify_all();
                    // The next frame goes into another memory; with every one downstream or queued it
                    // waits (the frames the library finishes meanwhile are counted as skipped).
                    std::optional<std::size_t> next;
                    while (!(next = freeSlot(lock, filling)) && !stopping_)
                        changed_.wait_for(lock, std::chrono::milliseconds(20));
                    if (!next) break;
                    filling = *next;
                    const CameraStream::Memory memory = slots_[filling].memory;
                    lock.unlock();
                    stream_->activate(memory);
                    continue;
                }
                lock.unlock();
                const auto now = Clock::now();
                if (now - lastFrame < quietLimit || now - lastProbe < quietLimit) continue;
                lastProbe = now;
                // Quiet for `timeout`: a camera that still answers is only paused (a controller
                // restarting live capture); one that does not is gone.
                if (const int status = stream_->probe(); status != STATUS_SUCCESS) {
                    const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(now - lastFrame);
                    end(false, "no frame from " + stream_->source().describe() + " for " +
                                   std::to_string(quiet.count()) +
                                   " ms, and it does not answer: " + orvyn::statusText(status));
                    return;
                }
                if (!toldQuiet) {
                    // gst-launch-1.0 prints the debug text of an info message, so it carries the text too.
                    const std::string text = "no frame from " + stream_->source().describe() + " for " +
                                             std::to_string(timeoutMs) +
                                             " ms; the camera answers, waiting for its stream";
                    GST_ELEMENT_INFO(element, RESOURCE, READ, ("%s", text.c_str()), ("%s", text.c_str()));
                }
                toldQuiet = true;
            }
        } catch (const Failure &f) {
            // Control taken by another program ends this stream as a camera gone does (EOS, files
            // finished); any other failure of the library is an error.
            end(f.status() != STATUS_ACCESS_DENIED, f.what());
        }
    }

    std::unique_ptr<orvyn::tools::VirtualDeviceLease> lease_;
    std::unique_ptr<CameraStream> stream_;
    std::vector<Slot> slots_;  // the memories; slots_[i].memory never changes

    std::mutex mutex_;  // guards what follows
    std::condition_variable changed_;
    std::deque<Ready> ready_;
    Mode wanted_{COLOR_MODE_RGB24, 3, 0};
    std::set<std::pair<int, std::uint32_t>> refused_;  // colour mode, pixel format
    StreamStats stats_{};
    bool ended_ = false, failed_ = false, stopping_ = false;
    std::string why_;

    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// What a buffer that wraps a memory of the pool holds: the session, kept alive, and its slot.
struct Lent {
    std::shared_ptr<Session> session;
    std::size_t slot;
};

void giveBack(gpointer data) {
    auto *lent = static_cast<Lent *>(data);
    lent->session->giveBack(lent->slot);
    delete lent;  // the last buffer downstream may close the camera here
}

// What the streaming thread keeps between frames.
struct Streaming {
    // The frames the caps describe: the camera's format and size, in the form chosen for them.
    std::uint32_t pixelFormat = 0;
    guint width = 0, height = 0;
    PixelOffer offer = orvyn::gst::rgbOffer();
    orvyn::gst::RowLayout layout;
    bool capsReady = false;
    guint frameRate = 0;
    // The running time and camera timestamp of the first frame, to lay camera time onto the pipeline.
    bool anchored = false;
    GstClockTime anchorRunning = 0;
    guint64 anchorTicks = 0;
    guint64 lastSequence = 0;
    StreamStats reported{};  // library counters as of the last QoS message
    guint64 pushed = 0;
};

}  // namespace

struct _GstOrvynSrc {
    GstPushSrc parent;
    guint deviceId;
    guint cameraId;
    gint errorHandling;
    gboolean addVirtualDevice;
    guint timeoutMs;
    std::atomic<bool> *unlocking;
    std::shared_ptr<Session> *session;  // null outside start() .. stop()
    Streaming *streaming;
    gboolean downstreamTakesStrides;  // the allocation query offered GstVideoMeta
    GMutex statsLock;
    StreamStats lastStats;
    guint64 framesDropped;  // frames the element could not push in time, under statsLock
};

// Generates gst_orvyn_src_get_type and the gst_orvyn_src_parent_class pointer used below, and ties
// in the class_init and init functions by their names.
G_DEFINE_TYPE(GstOrvynSrc, gst_orvyn_src, GST_TYPE_PUSH_SRC)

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
// leader timestamp, or a camera whose clock has run off by more than a second (or began again), falls
// back to (and re-anchors at) the running time of its arrival.
GstClockTime frameTime(GstOrvynSrc *self, Streaming &s, const FrameInfo &info) {
    const GstClockTime now = runningTimeNow(self);
    if (info.timestamp == 0 || info.tickFrequency == 0) return now;
    if (s.anchored && info.timestamp >= s.anchorTicks) {
        const GstClockTime t = s.anchorRunning + gst_util_uint64_scale(info.timestamp - s.anchorTicks,
                                                                       GST_SECOND, info.tickFrequency);
        if (!GST_CLOCK_TIME_IS_VALID(now) ||
            std::llabs(GST_CLOCK_DIFF(t, now)) < static_cast<gint64>(GST_SECOND))
            return t;
    }
    if (!GST_CLOCK_TIME_IS_VALID(now)) return GST_CLOCK_TIME_NONE;
    s.anchored = true;
    s.anchorRunning = now;
    s.anchorTicks = info.timestamp;
    return now;
}

// Posts a QoS message (and an element message with the counts) when frames were dropped, skipped or
// came incomplete since the last one: the library's drops and the frames the element could not take.
void reportLosses(GstOrvynSrc *self, Streaming &s, const StreamStats &stats, guint64 skipped,
                  GstClockTime pts, GstClockTime duration) {
    g_mutex_lock(&self->statsLock);
    self->lastStats = stats;
    self->framesDropped += skipped;
    const guint64 elementDropped = self->framesDropped;
    g_mutex_unlock(&self->statsLock);
    const guint64 dropped = stats.framesDropped - s.reported.framesDropped;
    const guint64 incomplete = stats.framesIncomplete - s.reported.framesIncomplete;
    if (dropped == 0 && incomplete == 0 && skipped == 0) return;
    s.reported = stats;
    GstMessage *qos = gst_message_new_qos(GST_OBJECT(self), TRUE, pts, GST_CLOCK_TIME_NONE, pts, duration);
    gst_message_set_qos_stats(qos, GST_FORMAT_BUFFERS, s.pushed, stats.framesDropped + elementDropped);
    GstStructure *details =
        gst_structure_new("orvyn-losses", "frames-dropped", G_TYPE_UINT64, dropped, "frames-incomplete",
                          G_TYPE_UINT64, incomplete, "frames-skipped", G_TYPE_UINT64, skipped, nullptr);
    gst_element_post_message(GST_ELEMENT(self), gst_message_new_element(GST_OBJECT(self), details));
    gst_element_post_message(GST_ELEMENT(self), qos);
}

// The forms the element offers for the frames `s` describes, the camera's own first, without those whose
// colour mode the library refused.
std::vector<PixelOffer> offersFor(const Streaming &s, Session &session) {
    std::vector<PixelOffer> offers = orvyn::gst::pixelOffers(s.pixelFormat);
    std::erase_if(offers, [&](const PixelOffer &o) { return session.refused(o.colourMode, s.pixelFormat); });
    return offers;
}

// Their caps, `fps` as capsOf takes it.
GstCaps *offeredCaps(const Streaming &s, Session &session, gint fps) {
    GstCaps *caps = gst_caps_new_empty();
    for (const PixelOffer &o : offersFor(s, session))
        gst_caps_append(caps, orvyn::gst::capsOf(o, s.width, s.height, fps));
    return caps;
}

GstClockTime framePeriod(guint fps) {
    return fps > 0 ? gst_util_uint64_scale(GST_SECOND, 1, fps) : GST_CLOCK_TIME_NONE;
}

}  // namespace

static gboolean gst_orvyn_src_start(GstBaseSrc *base) {
    auto *self = GST_ORVYN_SRC(base);
    std::shared_ptr<Session> session;
    try {
        std::unique_ptr<orvyn::tools::VirtualDeviceLease> lease;
        StreamSource source{StreamSource::Road::Controller, self->deviceId};
        if (self->cameraId != 0) {
            source = {StreamSource::Road::Virtual, self->cameraId};
            if (self->addVirtualDevice) {
                if (self->deviceId == 0)
                    throw Failure(
                        "add-virtual-device needs device-id, the real camera whose stream it receives");
                lease = std::make_unique<orvyn::tools::VirtualDeviceLease>(orvyn::tools::virtualDeviceFor(
                    self->deviceId, static_cast<std::int32_t>(self->cameraId), self->errorHandling));
            }
        } else if (self->deviceId == 0) {
            throw Failure("set device-id (the camera, as its controller) or camera-id (a virtual device)");
        }
        auto stream = std::make_unique<CameraStream>(source);
        session = std::make_shared<Session>(std::move(lease), std::move(stream));
    } catch (const Failure &f) {
        postFailure(self, f, true);
        return FALSE;
    }
    auto *streaming = new Streaming;
    streaming->pixelFormat = session->stream().pixelFormat();
    streaming->width = session->stream().width();
    streaming->height = session->stream().height();
    // The camera's own form is offered first, so frames come in its mode from the start; negotiation
    // moves to RGB when downstream does not take it.
    streaming->offer = orvyn::gst::pixelOffers(streaming->pixelFormat).front();
    streaming->layout = orvyn::gst::layoutOf(streaming->offer, streaming->width, streaming->height);
    session->wantMode(streaming->offer, streaming->pixelFormat);
    session->startReceiving(GST_ELEMENT(self), self->timeoutMs);
    g_mutex_lock(&self->statsLock);
    self->framesDropped = 0;
    self->lastStats = StreamStats{};
    g_mutex_unlock(&self->statsLock);
    self->session = new std::shared_ptr<Session>(std::move(session));
    self->streaming = streaming;
    return TRUE;
}

static gboolean gst_orvyn_src_stop(GstBaseSrc *base) {
    auto *self = GST_ORVYN_SRC(base);
    if (self->session) {
        (*self->session)->stopReceiving();
        // The camera closes once the last buffer downstream is released (usually now).
        delete self->session;
        self->session = nullptr;
    }
    delete self->streaming;
    self->streaming = nullptr;
    return TRUE;
}

static GstCaps *gst_orvyn_src_get_caps(GstBaseSrc *base, GstCaps *filter) {
    auto *self = GST_ORVYN_SRC(base);
    GstCaps *caps = nullptr;
    const Streaming *s = self->streaming;
    if (s && s->capsReady) {
        caps = orvyn::gst::capsOf(s->offer, s->width, s->height, static_cast<gint>(s->frameRate));
    } else if (s &&
               self->session) {  // open, before the first frame: format and size are known, the rate not yet
        caps = offeredCaps(*s, **self->session, -1);
    } else {
        caps = gst_pad_get_pad_template_caps(GST_BASE_SRC_PAD(base));
    }
    if (filter) {
        GstCaps *both = gst_caps_intersect_full(filter, caps, GST_CAPS_INTERSECT_FIRST);
        gst_caps_unref(caps);
        caps = both;
    }
    return caps;
}

// Caps come from the first frame (create() negotiates then); before it there is nothing to settle.
// The first offer downstream takes wins: the camera's own form, else RGB.
static gboolean gst_orvyn_src_negotiate(GstBaseSrc *base) {
    auto *self = GST_ORVYN_SRC(base);
    if (!self->streaming || !self->streaming->capsReady) return TRUE;
    Streaming &s = *self->streaming;
    const gint fps = static_cast<gint>(s.frameRate);
    Session &session = **self->session;
    GstCaps *ours = offeredCaps(s, session, fps);
    GstCaps *peer = gst_pad_peer_query_caps(GST_BASE_SRC_PAD(base), ours);
    std::optional<PixelOffer> chosen;
    for (const PixelOffer &o : offersFor(s, session)) {
        GstCaps *one = orvyn::gst::capsOf(o, s.width, s.height, fps);
        const bool taken = !peer || gst_caps_can_intersect(one, peer);
        gst_caps_unref(one);
        if (taken) {
            chosen = o;
            break;
        }
    }
    if (peer) gst_caps_unref(peer);
    if (!chosen) {
        gchar *text = gst_caps_to_string(ours);
        const auto name = orvyn::protocol::pixelFormatInfo(s.pixelFormat);
        GST_ELEMENT_ERROR(
            self, STREAM, FORMAT,
            ("downstream takes none of the forms orvynsrc gives the camera's %s frames of %u x %u "
             "pixels: %s",
             name ? std::string(name->name).c_str() : "unknown", s.width, s.height, text),
            ("pixel format 0x%08X", s.pixelFormat));
        g_free(text);
        gst_caps_unref(ours);
        return FALSE;
    }
    gst_caps_unref(ours);
    GstCaps *caps = orvyn::gst::capsOf(*chosen, s.width, s.height, fps);
    const gboolean ok = gst_base_src_set_caps(base, caps);
    gst_caps_unref(caps);
    if (!ok) return FALSE;
    s.offer = *chosen;
    s.layout = orvyn::gst::layoutOf(s.offer, s.width, s.height);
    session.wantMode(s.offer, s.pixelFormat);
    return TRUE;
}

static gboolean gst_orvyn_src_decide_allocation(GstBaseSrc *base, GstQuery *query) {
    auto *self = GST_ORVYN_SRC(base);
    self->downstreamTakesStrides = gst_query_find_allocation_meta(query, GST_VIDEO_META_API_TYPE, nullptr);
    return GST_BASE_SRC_CLASS(gst_orvyn_src_parent_class)->decide_allocation(base, query);
}

static gboolean gst_orvyn_src_query(GstBaseSrc *base, GstQuery *query) {
    auto *self = GST_ORVYN_SRC(base);
    if (GST_QUERY_TYPE(query) == GST_QUERY_LATENCY && self->streaming) {
        // A frame is out once its block is whole: one frame period behind the camera. The element
        // holds at most its pool of frames, so a frame never waits longer than that many periods.
        // Before the first frame the rate is unknown: no latency yet (a latency message follows).
        const GstClockTime period = self->streaming->capsReady ? framePeriod(self->streaming->frameRate) : 0;
        const GstClockTime min = GST_CLOCK_TIME_IS_VALID(period) ? period : 0;
        gst_query_set_latency(query, TRUE, min, min * kPoolSize);
        return TRUE;
    }
    return GST_BASE_SRC_CLASS(gst_orvyn_src_parent_class)->query(base, query);
}

static gboolean gst_orvyn_src_unlock(GstBaseSrc *base) {
    auto *self = GST_ORVYN_SRC(base);
    self->unlocking->store(true);
    if (self->session) (*self->session)->wake();
    return TRUE;
}

// Lowers the flag before streaming resumes; left raised, it would make later waits end without a
// frame.
static gboolean gst_orvyn_src_unlock_stop(GstBaseSrc *base) {
    GST_ORVYN_SRC(base)->unlocking->store(false);
    return TRUE;
}

// A buffer for the frame in `slot`: the pool's memory itself when GStreamer's row layout is the
// library's (rows a multiple of 4 bytes) or downstream reads row strides from GstVideoMeta (video/x-raw
// only: bayer2rgb reads none); else a copy in GStreamer's layout (the memory goes back to the pool at
// once).
static GstBuffer *bufferFor(GstOrvynSrc *self, const std::shared_ptr<Session> &session, std::size_t slot) {
    const Streaming &s = *self->streaming;
    const guint width = s.width, height = s.height;
    const std::size_t row = s.layout.row, stride = s.layout.stride;
    const bool meta = self->downstreamTakesStrides && s.offer.videoFormat != GST_VIDEO_FORMAT_UNKNOWN;
    auto *data = const_cast<std::uint8_t *>(session->memoryOf(slot));
    if (row == stride || meta) {
        GstBuffer *buffer = gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, data, row * height, 0,
                                                        row * height, new Lent{session, slot}, giveBack);
        if (row != stride) {
            gsize offsets[GST_VIDEO_MAX_PLANES] = {0};
            gint strides[GST_VIDEO_MAX_PLANES] = {static_cast<gint>(row)};
            gst_buffer_add_video_meta_full(buffer, GST_VIDEO_FRAME_FLAG_NONE, s.offer.videoFormat, width,
                                           height, 1, offsets, strides);
        }
        return buffer;
    }
    GstBuffer *buffer = gst_buffer_new_allocate(nullptr, s.layout.size, nullptr);
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_WRITE);
    for (std::uint32_t y = 0; y < height; ++y) std::memcpy(map.data + y * stride, data + y * row, row);
    gst_buffer_unmap(buffer, &map);
    session->giveBack(slot);
    return buffer;
}

static GstFlowReturn gst_orvyn_src_create(GstPushSrc *push, GstBuffer **out) {
    auto *self = GST_ORVYN_SRC(push);
    const std::shared_ptr<Session> session = *self->session;
    Streaming &s = *self->streaming;
    Session::Next next;
    for (;;) {
        next = session->next(*self->unlocking);
        if (next.ended || !next.frame) break;
        const Session::Ready &ready = *next.frame;
        const FrameInfo &info = ready.info;
        // A library without the frame's format in FrameInfo leaves it 0: the open's format then.
        const std::uint32_t format = info.pixelFormat != 0 ? info.pixelFormat : s.pixelFormat;
        const bool changed =
            s.capsReady && (format != s.pixelFormat || info.width != s.width || info.height != s.height);
        if (!s.capsReady || changed) {
            if (changed) {
                const auto name = orvyn::protocol::pixelFormatInfo(format);
                const std::string text = "the camera's stream changed to " +
                                         (name ? std::string(name->name) : std::string("an unknown format")) +
                                         " frames of " + std::to_string(info.width) + " x " +
                                         std::to_string(info.height) + " pixels; negotiating caps again";
                GST_ELEMENT_INFO(self, STREAM, FORMAT, ("%s", text.c_str()), ("%s", text.c_str()));
            }
            s.pixelFormat = format;
            s.width = info.width;
            s.height = info.height;
            s.frameRate = info.frameRate;
            s.capsReady = true;
            if (!gst_base_src_negotiate(GST_BASE_SRC(self))) {
                session->giveBack(ready.slot);
                return GST_FLOW_NOT_NEGOTIATED;
            }
            gst_element_post_message(GST_ELEMENT(self), gst_message_new_latency(GST_OBJECT(self)));
        }
        // Frames the library copied before the mode changed to the one negotiated are not pushed; when
        // the library refused that mode, caps are negotiated again without it.
        if (ready.colourMode == s.offer.colourMode) break;
        session->giveBack(ready.slot);
        if (session->refused(s.offer.colourMode, s.pixelFormat) &&
            !gst_base_src_negotiate(GST_BASE_SRC(self)))
            return GST_FLOW_NOT_NEGOTIATED;
    }
    if (next.ended) {
        if (next.failed) {
            postFailure(self, Failure(next.why), false);
            return GST_FLOW_ERROR;
        }
        // EOS, so every muxer downstream finishes its file; the warning says why the stream ended.
        GST_ELEMENT_WARNING(self, RESOURCE, READ, ("%s; the stream ends here (EOS)", next.why.c_str()),
                            ("camera gone; EOS sent so that files downstream are finished"));
        gst_element_post_message(
            GST_ELEMENT(self),
            gst_message_new_element(
                GST_OBJECT(self),
                gst_structure_new("orvyn-stream-ended", "reason", G_TYPE_STRING, next.why.c_str(), nullptr)));
        return GST_FLOW_EOS;
    }
    if (!next.frame) return GST_FLOW_FLUSHING;
    const Session::Ready &ready = *next.frame;
    const FrameInfo &info = ready.info;

    GstBuffer *buffer = bufferFor(self, session, ready.slot);
    const GstClockTime duration = framePeriod(s.frameRate);
    const GstClockTime pts = frameTime(self, s, info);
    GST_BUFFER_PTS(buffer) = pts;
    GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DURATION(buffer) = duration;
    GST_BUFFER_OFFSET(buffer) = info.blockId;
    GST_BUFFER_OFFSET_END(buffer) = info.blockId + 1;
    if (!info.complete) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_CORRUPTED);
    if (ready.skipped > 0 || (s.lastSequence != 0 && info.sequence > s.lastSequence + 1))
        GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
    s.lastSequence = info.sequence;
    ++s.pushed;
    reportLosses(self, s, session->stats(), ready.skipped, pts, duration);
    *out = buffer;
    return GST_FLOW_OK;
}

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
        case PROP_FRAMES_DROPPED:
            g_mutex_lock(&self->statsLock);
            g_value_set_uint64(value, self->framesDropped);
            g_mutex_unlock(&self->statsLock);
            break;
        case PROP_STATS: {
            g_mutex_lock(&self->statsLock);
            const StreamStats st = self->lastStats;
            g_mutex_unlock(&self->statsLock);
            GstStructure *stats = gst_structure_new_empty("orvyn-stats");
            orvyn::forEachStreamCounter(st, [&](const orvyn::StreamCounter &c, std::uint64_t count) {
                gst_structure_set(stats, c.nameWith('-').c_str(), G_TYPE_UINT64, guint64{count}, nullptr);
            });
            g_value_take_boxed(value, stats);
            break;
        }
        default:
            G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
    }
}

static void gst_orvyn_src_finalize(GObject *object) {
    auto *self = GST_ORVYN_SRC(object);
    if (self->session) (*self->session)->stopReceiving();
    delete self->session;
    delete self->streaming;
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

    const auto flags =
        static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY);
    g_object_class_install_property(
        object, PROP_DEVICE_ID,
        g_param_spec_uint(
            "device-id", "Device ID",
            "The camera to open as its controller (without camera-id), or the real camera whose "
            "virtual device add-virtual-device adds",
            0, orvyn::tools::kMaxDeviceId, 0, flags));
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
    g_object_class_install_property(
        object, PROP_TIMEOUT,
        g_param_spec_uint("timeout", "Timeout",
                          "Milliseconds without a frame after which the element asks the camera whether it "
                          "still answers (and again each such time); a paused stream is waited through, a "
                          "camera that no longer answers ends the stream with EOS and a warning",
                          1, G_MAXUINT, kDefaultTimeoutMs, flags));
    g_object_class_install_property(
        object, PROP_STATS,
        g_param_spec_boxed(
            "stats", "Stream counters",
            "The library's stream counters as of the newest frame (frames complete, incomplete, "
            "dropped, delivered; packets received, lost, resent, bad)",
            GST_TYPE_STRUCTURE, static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));
    g_object_class_install_property(
        object, PROP_FRAMES_DROPPED,
        g_param_spec_uint64("frames-dropped", "Frames dropped",
                            "Frames the library finished that the element could not take and push in time "
                            "(every image memory still downstream or queued); each is posted as QoS",
                            0, G_MAXUINT64, 0,
                            static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));

    gst_element_class_set_static_metadata(
        element, "Orvyn camera source", "Source/Video/Network",
        "Live frames of a network camera through the Orvyn camera library: the camera's own pixel format "
        "where downstream takes it (grey, Bayer, RGB, BGR, YUV 4:2:2), else RGB",
        "Orvyn Multicast project");
    gst_element_class_add_pad_template(
        element, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, orvyn::gst::templateCaps()));

    base->start = gst_orvyn_src_start;
    base->stop = gst_orvyn_src_stop;
    base->get_caps = gst_orvyn_src_get_caps;
    base->query = gst_orvyn_src_query;
    base->negotiate = gst_orvyn_src_negotiate;
    base->decide_allocation = gst_orvyn_src_decide_allocation;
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
    self->streaming = nullptr;
    self->downstreamTakesStrides = FALSE;
    g_mutex_init(&self->statsLock);
    self->lastStats = StreamStats{};
    self->framesDropped = 0;
    gst_base_src_set_live(GST_BASE_SRC(self), TRUE);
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
