// What every open camera has: memory, colour mode, the stream while live.
#include "lib/open_camera.h"

#include <array>

#include "protocol/registers.h"

namespace orvyn::camera {

OpenCamera::OpenCamera(Endpoint endpoint, std::unique_ptr<GvcpClient> client, const SensorInfo &sensor,
                       std::uint32_t cameraId)
    : endpoint_(endpoint), client_(std::move(client)), sensor_(sensor), cameraId_(cameraId) {}

OpenCamera::~OpenCamera() = default;

SensorInfo OpenCamera::sensorInfo() const {
    // The copy is made while the lock is held, so a concurrent setSensorInfo cannot leave the
    // caller with a mix of old and new fields.
    sys::MutexLock lock(sensorMutex_);
    return sensor_;
}

void OpenCamera::setSensorInfo(const SensorInfo &sensor) {
    sys::MutexLock lock(sensorMutex_);
    sensor_ = sensor;
}

Outcome OpenCamera::allocateBuffer(int width, int height, int bitsPerPixel, char *&memory, int &id) {
    sys::MutexLock lock(mutex_);
    return memory_.allocate(width, height, bitsPerPixel, memory, id);
}

Outcome OpenCamera::activateBuffer(char *memory, int id) {
    sys::MutexLock lock(mutex_);
    return memory_.activate(memory, id);
}

Outcome OpenCamera::releaseBuffer(char *memory, int id) {
    // currentBuffer holds the same lock for its whole copy, so memory is not freed while a frame
    // is being written into it.
    sys::MutexLock lock(mutex_);
    return memory_.release(memory, id);
}

Outcome OpenCamera::setColorMode(int mode) {
    const auto colourMode = colourModeOf(mode);
    // Checked before mutex_ is taken, against the present pixel format; a refused mode leaves the
    // old one in place.
    if (!colourMode || !takesFormat(*colourMode, sensorInfo().pixelFormat)) return Outcome::NotSupported;
    sys::MutexLock lock(mutex_);
    // A copy in another mode is another frame to the caller: the next call copies again.
    if (*colourMode != colourMode_) copiedSequence_ = 0;
    colourMode_ = *colourMode;
    return Outcome::Ok;
}

void OpenCamera::beginStream(std::unique_ptr<StreamReceiver> receiver) {
    receiver_ = std::move(receiver);
    // endStream leaves this set, so streamed() stays true after the stream has ended.
    streamed_ = true;
}

void OpenCamera::endStream() {
    if (!receiver_) return;
    // The counters must be added before the reset destroys the receiver that holds them; from then
    // on streamStats finds them in pastStats_ alone.
    addStats(pastStats_, receiver_->stats());
    receiver_.reset();
    copiedSequence_ = 0;
    copiedFrame_ = {};
}

// Null memory with Ok means there is no picture to give: not live, no active buffer or no finished
// frame yet.
Outcome OpenCamera::currentBuffer(char *&memory) {
    sys::MutexLock lock(mutex_);
    memory = nullptr;
    if (!receiver_) return Outcome::Ok;
    if (auto o = liveOutcome(); o != Outcome::Ok) return o;
    char *active = memory_.active();
    const int id = memory_.activeId();
    if (!active) return Outcome::Ok;             // nowhere to put a frame: the caller sees none
    // If frame 7 went into buffer 1 and buffer 2 is now active, passing 7 on could yield
    // Unchanged, and the caller would get buffer 2 without the frame.
    if (id != copiedInto_) copiedSequence_ = 0;  // fresh memory needs the frame again
    auto copy = receiver_->copyNewest({reinterpret_cast<std::uint8_t *>(active), memory_.activeSize()},
                                      copiedSequence_, &copiedFrame_, colourMode_);
    switch (copy) {
        case StreamReceiver::Copy::NoFrame:
            return Outcome::Ok;
        case StreamReceiver::Copy::TooSmall:
            return Outcome::InvalidParameter;
        case StreamReceiver::Copy::NotInMode:  // the stream changed to a format the mode does not take
            return Outcome::NotSupported;
        case StreamReceiver::Copy::Copied:
        case StreamReceiver::Copy::Unchanged:
            // Recorded only when the buffer holds the frame. After NoFrame the old id stays, so
            // the next call starts again from sequence 0.
            copiedInto_ = id;
            memory = active;
            return Outcome::Ok;
    }
    return Outcome::Ok;
}

FrameView OpenCamera::copiedFrame() {
    sys::MutexLock lock(mutex_);
    return copiedFrame_;
}

std::uint64_t OpenCamera::newestSequence() {
    sys::MutexLock lock(mutex_);
    return receiver_ ? receiver_->newestSequence() : 0;
}

OpenCamera::Timing OpenCamera::timing() {
    {
        // The lock is dropped before the camera is asked, because withFeatures must not run with
        // mutex_ held and the register read would block other calls.
        sys::MutexLock lock(mutex_);
        if (timing_) return *timing_;
    }
    namespace reg = protocol::reg;
    const std::array<std::uint32_t, 2> addresses{reg::TICK_FREQUENCY_HIGH, reg::TICK_FREQUENCY_LOW};
    std::array<std::uint32_t, 2> ticks{};
    Timing t;
    // The high register supplies the upper 32 bits: 1 and 0 give 4294967296. If the read fails,
    // the frequency stays 0.
    if (client_->readRegisters(addresses, ticks)) t.tickFrequency = std::uint64_t{ticks[0]} << 32 | ticks[1];
    withFeatures([&](CameraFeatures &features) { t.frameRate = features.frameRate(); });
    sys::MutexLock lock(mutex_);
    // Two threads may both have asked the camera; the first result stored wins and both return it.
    if (!timing_) timing_ = t;
    return *timing_;
}

StreamStats OpenCamera::streamStats() {
    sys::MutexLock lock(mutex_);
    // Works on a copy, so the running stream's counters are not added to pastStats_ with each call
    // and then once more by endStream.
    StreamStats s = pastStats_;
    if (receiver_) addStats(s, receiver_->stats());
    return s;
}

bool OpenCamera::streamed() {
    sys::MutexLock lock(mutex_);
    return streamed_;
}

}  // namespace orvyn::camera
