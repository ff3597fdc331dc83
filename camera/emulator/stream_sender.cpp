// GVSP sending of the emulated camera.
#include "emulator/stream_sender.h"

#include <algorithm>
#include <iostream>

#include "emulator/stream_destination.h"
#include "emulator/test_pattern.h"
#include "image/pixel_conversion.h"

namespace orvyn::emulator {

using namespace std::chrono_literals;
using protocol::GvspHeader;

namespace {

// A batch of one sendmmsg holds about kBatchBytes, between kMinBatchPackets and kMaxBatchPackets packets.
constexpr std::size_t kBatchBytes = 1 << 20;
constexpr std::size_t kMinBatchPackets = 64;
constexpr std::size_t kMaxBatchPackets = 1024;
constexpr std::size_t kHeaderRoom = 64;  // a leader (44 bytes) is the longest header-only packet
constexpr auto kReportInterval = 1s;
constexpr std::size_t kIpUdpHeaders = 20 + 8;
constexpr int kSendBufferBytes = 8 << 20;
constexpr auto kIdleWait = 20ms;
constexpr auto kFlushTimeout = 100ms;
constexpr auto kBatchSpacing = 2ms;  // at most between two batches of one block
// A paced batch holds the link about this long: the queue of the switch port it enters stays short.
constexpr std::uint64_t kPacedBatchPicoseconds = 250'000'000;
constexpr auto kPacedLead = std::chrono::nanoseconds(kPacedBatchPicoseconds / 1000);

std::uint64_t blockIdOf(std::uint64_t frameNumber) {
    return (frameNumber - 1) % 0xFFFF + 1;  // standard ids run 1..65535; 0 is never data
}

std::size_t batchPackets(std::uint32_t packetSize, const Pacing &pacing) {
    const std::size_t unpaced = std::clamp<std::size_t>(kBatchBytes / std::max<std::uint32_t>(1, packetSize),
                                                        kMinBatchPackets, kMaxBatchPackets);
    if (!pacing.on()) return unpaced;
    const std::uint64_t each = std::max<std::uint64_t>(1, packetPicoseconds(packetSize, pacing));
    return std::clamp<std::size_t>(kPacedBatchPicoseconds / each, 1, unpaced);
}

}  // namespace

LossInjector::LossInjector(const LossSpec &spec) : spec_(spec), random_(spec.seed) {}

bool LossInjector::drop() {
    switch (spec_.kind) {
        case LossSpec::Kind::None:
            return false;
        case LossSpec::Kind::Random:
            return uniform_(random_) < spec_.fraction;
        case LossSpec::Kind::EveryNth:
            return spec_.every > 0 && ++count_ % spec_.every == 0;
    }
    return false;
}

StreamSender::StreamSender(EmulatedCamera &camera, const CameraOptions &options)
    : camera_(camera),
      options_(options),
      loss_(options.loss),
      frames_(kFrameSlots),
      headers_(kMaxBatchPackets * kHeaderRoom),
      batch_(kMaxBatchPackets, options.segmentation) {}

StreamSender::~StreamSender() {
    thread_.request_stop();
    renderer_.request_stop();
    if (thread_.joinable()) thread_.join();
    if (renderer_.joinable()) renderer_.join();
}

sys::Status StreamSender::start() {
    // From the camera's own address, so receivers can tell its packets from anybody else's.
    auto socket = net::UdpSocket::bind({options_.ip, 0});
    if (!socket) return socket.error();
    if (!socket->setMulticastSender(options_.ip, 1))
        return sys::Error{"cannot set the multicast interface " + formatIpv4(options_.ip)};
    // Do not fragment: a packet that does not fit the path is lost whole instead of in pieces.
    if (!socket->setDontFragment()) return sys::Error{"cannot set do-not-fragment on the stream socket"};
    socket->setSendBuffer(kSendBufferBytes);
    socket_ = std::move(*socket);
    renderer_ = std::jthread([this](std::stop_token stop) { renderAhead(stop); });
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    return sys::Done{};
}

void StreamSender::requestResend(const protocol::PacketResendRequest &request, const Peer &from) {
    // Resends go to the stream's destination: a host off the subnet, or one the stream does not go to,
    // has nothing to recover and gets nothing sent on its word.
    if (!options_.network.onSubnet(from.ip)) {
        refusedOffSubnet_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const StreamSettings s = camera_.streamSettings();
    if (!s.acquisition || s.destination == 0 || (!isMulticast(s.destination) && s.destination != from.ip)) {
        refusedNotReceiver_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    bool wasEmpty = false;
    {
        sys::MutexLock lock(mutex_);
        wasEmpty = resends_.empty();
        if (resends_.size() >= 256) resends_.pop_front();  // a flood keeps only the newest requests
        resends_.push_back(request);
    }
    if (wasEmpty) wake_.notify_all();  // the sender serves the whole queue once woken
}

StreamSender::ResendRefusals StreamSender::resendRefusals() const {
    return {refusedOffSubnet_.load(std::memory_order_relaxed),
            refusedNotReceiver_.load(std::memory_order_relaxed),
            refusedOverBudget_.load(std::memory_order_relaxed),
            refusedUnknownBlock_.load(std::memory_order_relaxed)};
}

void StreamSender::reportRefusals() {
    const auto now = Clock::now();
    if (now - reportedAt_ < kReportInterval) return;
    const ResendRefusals total = resendRefusals();
    if (total == reported_) return;
    std::cerr << "orvyn-camera: resends refused in the last "
              << std::chrono::duration_cast<std::chrono::seconds>(now - reportedAt_).count()
              << " s: " << total.offSubnet - reported_.offSubnet << " requests from off its subnet, "
              << total.notReceiver - reported_.notReceiver << " from hosts its stream does not go to, "
              << total.overBudget - reported_.overBudget << " packets over its resend budget ("
              << static_cast<int>(ResendBudget::kShare * 100) << " % of the stream), "
              << total.unknownBlock - reported_.unknownBlock
              << " requests for blocks it no longer holds (one error packet each at most)\n";
    reported_ = total;
    reportedAt_ = now;
}

std::optional<StreamSender::Destination> StreamSender::destination(const StreamSettings &s) {
    if (!s.acquisition || s.hostPort == 0 || s.destination == 0) return std::nullopt;
    if (!isAllowedStreamDestination(s.destination, options_.network)) {
        if (refusedDestination_ != s.destination)
            std::cerr << "orvyn-camera: " << refusedDestinationMessage(s.destination, options_.network)
                      << "\n";
        refusedDestination_ = s.destination;
        return std::nullopt;
    }
    if (s.packetSize > static_cast<std::uint32_t>(options_.network.mtu)) {
        if (refusedPacketSize_ != s.packetSize)
            std::cerr << "orvyn-camera: not streaming packets of " << s.packetSize << " bytes: the MTU of "
                      << options_.network.name << " is " << options_.network.mtu
                      << " and stream packets are never fragmented\n";
        refusedPacketSize_ = s.packetSize;
        return std::nullopt;
    }
    return Destination{{s.destination, static_cast<std::uint16_t>(s.hostPort)}, s.packetSize, s.packetDelay};
}

void StreamSender::run(const std::stop_token &stop) {
    auto next = Clock::now();
    for (;;) {
        const StreamSettings settings = camera_.streamSettings();
        auto dest = destination(settings);
        const auto layout = dest ? protocol::makeGvspLayout(settings.image.width, settings.image.height,
                                                            settings.image.pixelFormat, dest->packetSize)
                                 : std::nullopt;
        reportRefusals();
        if (!dest || !layout) {
            if (!waitServing(stop, Clock::now() + kIdleWait, std::nullopt)) return;
            next = Clock::now();
            continue;
        }

        Frame *taken = takeRendered(stop, frameNumber_ + 1);
        if (!taken) return;
        Frame &frame = *taken;
        frameNumber_ = frame.number;
        frame.blockId = blockIdOf(frameNumber_);
        // Drawn ahead at an older size (the format changed between acquisitions): drawn again now.
        if (frame.pixelsImage != settings.image) render(frame, frame.number, settings.image);
        frame.image = settings.image;
        frame.layout = *layout;
        frame.packetSize = dest->packetSize;
        packetSize_ = dest->packetSize;
        frame.timestamp = camera_.timestamp(Clock::now());
        pacer_.setPacing({options_.linkMbps, dest->packetDelay, kTimestampHz});
        const std::uint32_t total = layout->trailerPacketId() + 1;
        resendBudget_.setStreamRate(
            static_cast<double>(frame.pixels.size() + std::size_t{total} * (kIpUdpHeaders + 8)) *
            settings.fps);

        // The block goes out in batches spread over half the frame period, so receivers drain it as
        // it comes instead of holding a whole frame in their socket buffers; but batches never lie
        // further apart than kBatchSpacing, as a receiver takes a block that pauses longer for one
        // whose tail was lost and asks for packets not sent yet. Paced, a batch waits until the link has
        // nearly carried the ones before it (and any resends between them), as the camera's own NIC would.
        const auto period = std::chrono::duration_cast<Clock::duration>(1s) / std::max(1u, settings.fps);
        const auto start = Clock::now();
        const auto perBatch = static_cast<std::uint32_t>(batchPackets(dest->packetSize, pacer_.pacing()));
        const std::uint32_t batches = (total + perBatch - 1) / perBatch;
        const auto spread = std::min<Clock::duration>(period / 2, kBatchSpacing * batches);
        // The block was due at its frame's time: a paced link makes up what a late start lost.
        Clock::time_point batchDue = std::min(next, start);
        for (std::uint32_t first = 0; first < total; first += perBatch) {
            const std::uint32_t last = std::min<std::uint32_t>(first + perBatch - 1, total - 1);
            sendPackets(frame, first, last, false, dest->to, batchDue);
            auto due = start + spread * (last + 1) / total;
            // A paced batch goes out while the one before it is still on the link, so the link never
            // idles for the sender's wake-up latency; at most two batches wait for the wire.
            if (pacer_.pacing().on()) due = std::max(due, pacer_.freeAt() - kPacedLead);
            if (!waitServing(stop, due, dest->to)) return;
            batchDue = due;
        }
        next += period;
        const auto now = Clock::now();
        if (next + period < now) next = now;  // fell behind: do not try to catch up in a burst
        if (!waitServing(stop, next, dest->to)) return;
    }
}

StreamSender::Frame *StreamSender::takeRendered(const std::stop_token &stop, std::uint64_t number) {
    sys::MutexLock lock(mutex_);
    sending_ = number;  // frees the slot of frame number - kRetainedBlocks for the next rendering
    renderWake_.notify_one();
    renderedWake_.wait(lock, stop, [&]() ORVYN_REQUIRES(mutex_) { return rendered_ >= number; });
    if (stop.stop_requested()) return nullptr;
    Frame &frame = frames_[number % frames_.size()];
    frame.number = number;
    return &frame;
}

void StreamSender::render(Frame &frame, std::uint64_t number, const ImageFormat &image) {
    // The pattern is drawn in RGB8 at the region's size, so its frame number reads back at any size, and
    // in the stream's pixel format when that is another.
    const bool rgb8 = image.pixelFormat == protocol::PIXEL_FORMAT_RGB8;
    std::vector<std::uint8_t> &rgb = rgb8 ? frame.pixels : frame.rgb;
    const std::size_t bytes = std::size_t{image.width} * image.height * 3;
    const std::size_t formatBytes =
        rgb8 ? bytes : image::frameBytes(image.pixelFormat, image.width, image.height);
    const auto n = static_cast<std::uint32_t>(number);
    if (frame.pixelsOf != 0 && frame.pixelsImage == image && rgb.size() == bytes &&
        frame.pixels.size() == formatBytes) {
        // The slot holds an older frame of the same size: only what differs is drawn again, in RGB8 and
        // from there straight in the stream's format.
        const auto before = static_cast<std::uint32_t>(frame.pixelsOf);
        updateTestPattern(before, n, image.width, image.height, rgb);
        if (!rgb8)
            for (const PatternRegion &r : changedPatternRegions(before, n, image.width, image.height))
                for (std::uint32_t y = r.y0; y < r.y1; ++y)
                    image::drawPixelsFromRgb8(image.pixelFormat, image.width, image.height, rgb, frame.pixels,
                                              std::size_t{y} * image.width + r.x0, r.x1 - r.x0);
    } else {
        rgb.resize(bytes);
        renderTestPattern(n, image.width, image.height, rgb);
        if (!rgb8) {
            frame.pixels.resize(formatBytes);
            image::drawFromRgb8(image.pixelFormat, image.width, image.height, rgb, frame.pixels);
        }
    }
    frame.pixelsOf = number;
    frame.pixelsImage = image;
}

void StreamSender::renderAhead(const std::stop_token &stop) {
    sys::MutexLock lock(mutex_);
    for (;;) {
        renderWake_.wait(lock, stop, [&]() ORVYN_REQUIRES(mutex_) { return rendered_ < sending_ + 1; });
        if (stop.stop_requested()) return;
        const std::uint64_t number = rendered_ + 1;
        Frame &frame = frames_[number % frames_.size()];
        lock.unlock();
        render(frame, number, camera_.streamSettings().image);
        lock.lock();
        rendered_ = number;
        renderedWake_.notify_one();
    }
}

void StreamSender::sendPackets(const Frame &frame, std::uint32_t first, std::uint32_t last, bool resent,
                               const net::Endpoint &to, std::optional<Clock::time_point> due) {
    const auto &layout = frame.layout;
    const bool paced = pacer_.pacing().on();
    const auto now = paced ? Clock::now() : Clock::time_point{};
    const auto dueAt = due.value_or(now);
    std::size_t slot = 0;
    for (std::uint32_t id = first; id <= last; ++id) {
        if (!resent && loss_.drop()) continue;
        GvspHeader h;
        h.blockId = frame.blockId;
        h.packetId = id;
        if (resent) protocol::markResent(h);
        std::span<std::uint8_t> head(headers_.data() + slot * kHeaderRoom, kHeaderRoom);
        std::size_t n = 0;
        std::span<const std::uint8_t> body;
        if (id == 0) {
            protocol::GvspImageLeader leader;
            leader.timestamp = frame.timestamp;
            leader.pixelFormat = frame.image.pixelFormat;
            leader.width = frame.image.width;
            leader.height = frame.image.height;
            leader.offsetX = frame.image.offsetX;
            leader.offsetY = frame.image.offsetY;
            n = protocol::encodeGvspLeader(h, leader, head);
        } else if (id == layout.trailerPacketId()) {
            n = protocol::encodeGvspTrailer(h, {frame.image.height}, head);
        } else {
            const auto r = layout.range(id);
            body = std::span<const std::uint8_t>(frame.pixels).subspan(r.offset, r.size);
            n = protocol::encodeGvspPayloadHeader(h, r.size, head);
        }
        if (n == 0) continue;
        batch_.add(head.first(n), body);
        if (paced) pacer_.add(now, kIpUdpHeaders + n + body.size(), dueAt);
        if (++slot == kMaxBatchPackets) {
            batch_.flush(*socket_, to, kFlushTimeout);
            slot = 0;
        }
    }
    if (!batch_.empty()) batch_.flush(*socket_, to, kFlushTimeout);
}

bool StreamSender::sendResent(const std::stop_token &stop, const Frame &frame, std::uint32_t first,
                              std::uint32_t last, const net::Endpoint &to) {
    if (!pacer_.pacing().on()) {
        sendPackets(frame, first, last, true, to);
        return true;
    }
    const std::uint64_t perBatch = batchPackets(frame.packetSize, pacer_.pacing());
    for (std::uint64_t from = first; from <= last; from += perBatch) {
        if (from != first && !pauseUntil(stop, pacer_.freeAt() - kPacedLead)) return false;
        const auto upTo = static_cast<std::uint32_t>(std::min<std::uint64_t>(last, from + perBatch - 1));
        sendPackets(frame, static_cast<std::uint32_t>(from), upTo, true, to);
    }
    return true;
}

bool StreamSender::pauseUntil(const std::stop_token &stop, Clock::time_point until) {
    sys::MutexLock lock(mutex_);
    wake_.wait_until(lock, stop, until, [] { return false; });
    return !stop.stop_requested();
}

void StreamSender::serveResends(const std::stop_token &stop, const net::Endpoint &to) {
    std::deque<protocol::PacketResendRequest> requests;
    {
        sys::MutexLock lock(mutex_);
        requests.swap(resends_);
    }
    for (const auto &r : requests) {
        if (r.extendedIds || r.streamChannel != 0) continue;  // this camera streams standard ids on channel 0
        // Only the frames sent so far that a resend can still reach; the next one may be mid-render.
        auto it = std::find_if(frames_.begin(), frames_.end(), [&](const Frame &f) {
            return f.number != 0 && f.number <= frameNumber_ && f.number + kRetainedBlocks > frameNumber_ &&
                   f.blockId == r.blockId;
        });
        const auto now = Clock::now();
        if (it != frames_.end()) {
            const std::uint32_t last = std::min(r.lastPacketId, it->layout.trailerPacketId());
            if (r.firstPacketId > last) continue;
            // As many as the budget holds, from the first asked for; the rest may be asked for again.
            std::uint32_t upTo = r.firstPacketId;
            while (upTo <= last && resendBudget_.spend(now, it->packetSize)) ++upTo;
            refusedOverBudget_.fetch_add(last + 1 - upTo, std::memory_order_relaxed);
            if (upTo > r.firstPacketId && !sendResent(stop, *it, r.firstPacketId, upTo - 1, to)) return;
            continue;
        }
        // Too old to serve: one error packet says so, and the receiver stops asking for the block.
        refusedUnknownBlock_.fetch_add(1, std::memory_order_relaxed);
        // It costs a receiver about what a stream packet does, so the budget counts it as one.
        if (!resendBudget_.spend(now, packetSize_)) continue;
        GvspHeader h;
        h.status = protocol::GVSP_STATUS_PACKET_UNAVAILABLE;
        h.blockId = r.blockId;
        h.packetId = r.firstPacketId;
        std::span<std::uint8_t> head(headers_.data(), kHeaderRoom);
        const std::size_t n = protocol::encodeGvspError(h, head);
        if (n == 0) continue;
        batch_.add(head.first(n), {});
        batch_.flush(*socket_, to, kFlushTimeout);
    }
}

bool StreamSender::waitServing(const std::stop_token &stop, Clock::time_point until,
                               const std::optional<net::Endpoint> &to) {
    sys::MutexLock lock(mutex_);
    for (;;) {
        if (stop.stop_requested()) return false;
        if (!resends_.empty()) {
            if (!to) {
                resends_.clear();  // nothing streams: nothing to resend
            } else {
                lock.unlock();
                serveResends(stop, *to);
                lock.lock();
                continue;
            }
        }
        if (Clock::now() >= until) return true;
        wake_.wait_until(lock, stop, std::min(until, Clock::now() + 100ms),
                         [&]() ORVYN_REQUIRES(mutex_) { return !resends_.empty(); });
    }
}

}  // namespace orvyn::emulator
