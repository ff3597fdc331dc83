// Receiving one camera's stream.
#include "lib/stream_receiver.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <thread>

#include "lib/log.h"
#include "protocol/gvcp.h"

namespace orvyn::camera {

using namespace std::chrono_literals;

namespace {

constexpr std::size_t kBatchDatagrams = 64;
constexpr auto kMaxWait = 100ms;       // the thread sees a stop request at least this often
constexpr auto kStreamingNap = 500us;  // between drains while packets flow (see awaitStream)

// The index of the first datagram of `batch` that is a leader of the configured format from the camera,
// or the batch's size. Before the stream starts nothing is planned to land, so every datagram lies whole.
std::size_t firstLeader(net::ReceiveBatch &batch, const ReceiverConfig &config) {
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (batch.from(i).ip != config.sourceIp || batch.truncated(i)) continue;
        batch.makeWhole(i);
        if (isStreamStart(batch.datagram(i), config.assembler)) return i;
    }
    return batch.size();
}

}  // namespace

bool isStreamStart(std::span<const std::uint8_t> datagram, const AssemblerConfig &a) {
    const auto p = protocol::decodeGvsp(datagram);
    return p && !p->header.isError() && p->header.format == protocol::GvspFormat::Leader &&
           p->header.packetId == 0 && p->leader.width == a.width && p->leader.height == a.height &&
           p->leader.pixelFormat == a.pixelFormat;
}

bool awaitStream(const net::UdpSocket &socket, bool flowing, std::chrono::steady_clock::duration wait,
                 const Nap &nap) {
    if (flowing) {
        const auto d = std::min<std::chrono::steady_clock::duration>(wait, kStreamingNap);
        if (nap)
            nap(d);
        else
            std::this_thread::sleep_for(d);
        return true;
    }
    return socket.waitReadable(std::chrono::ceil<std::chrono::milliseconds>(wait));
}

std::size_t feedBatch(FrameAssembler &assembler, net::ReceiveBatch &batch,
                      std::span<const FrameAssembler::Landing> landings, std::uint32_t sourceIp,
                      FrameAssembler::Clock::time_point now, std::size_t from) {
    const std::size_t n = batch.size();
    auto foreign = [&](std::size_t i) { return batch.from(i).ip != sourceIp || batch.truncated(i); };
    // Every datagram that did not land as planned leaves the place it took before any datagram is
    // handed in, as handling one may write where another landed.
    for (std::size_t i = from; i < n; ++i) {
        const std::size_t place = batch.placeOf(i);
        const bool inPlace = place < landings.size() && !foreign(i) &&
                             assembler.landedAsPlanned(landings[place], batch.head(i), batch.length(i));
        if (!inPlace) batch.makeWhole(i);
    }
    std::size_t foreignCount = 0;
    for (std::size_t i = from; i < n; ++i) {
        if (foreign(i)) {
            ++foreignCount;
            continue;
        }
        // Only a datagram that landed as planned still has bytes in a place.
        if (const auto landed = batch.landed(i); !landed.empty())
            assembler.onLanded(batch.head(i), landed, now);
        else
            assembler.onDatagram(batch.datagram(i), now);
    }
    return foreignCount;
}

std::unique_ptr<StreamReceiver> StreamReceiver::start(net::UdpSocket socket, const ReceiverConfig &config) {
    auto assembler = FrameAssembler::create(config.assembler);
    if (!assembler) return nullptr;
    auto receiver =
        std::unique_ptr<StreamReceiver>(new StreamReceiver(std::move(socket), config, std::move(assembler)));
    receiver->started_ = !config.fromLeader;
    // From here on only the batch reads the socket, and it splits runs.
    receiver->socket_.acceptRuns();
    if (config.receivePath != ReceivePath::Socket) receiver->openRing();
    receiver->thread_ = std::jthread([r = receiver.get()](std::stop_token stop) { r->run(stop); });
    return receiver;
}

StreamReceiver::StreamReceiver(net::UdpSocket socket, const ReceiverConfig &config,
                               std::unique_ptr<FrameAssembler> assembler)
    : socket_(std::move(socket)), config_(config), assembler_(std::move(assembler)) {
    lastFromCamera_ = FrameAssembler::Clock::now().time_since_epoch().count();
    if (config_.resendTo)
        assembler_->setResendSink([this](const ResendRange &r) { pendingResends_.push_back(r); });
}

StreamReceiver::~StreamReceiver() {
    thread_.request_stop();
    thread_.join();
}

bool StreamReceiver::waitForLeader(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return startedChanged_.wait_until(lock, deadline, [this] { return started_; });
}

void StreamReceiver::run(const std::stop_token &stop) {
    // Wakes the thread from its idle wait at once: on Linux shutting down the reading side of even an
    // unconnected UDP socket makes it readable, so Stop Live and Close need not wait up to kMaxWait.
    const std::stop_callback wake(stop, [this] { ::shutdown(socket_.fd(), SHUT_RD); });
    if (ring_ && runRing(stop)) return;
    runSocket(stop);
}

void StreamReceiver::runSocket(const std::stop_token &stop) {
    // Room for one datagram of the largest size SCPS allows, so nothing sound is ever cut. The GVSP
    // header of each datagram goes into the batch, its data straight into the place in the frame slot
    // the assembler expects it at; what lands elsewhere is copied once.
    net::ReceiveBatch batch(kBatchDatagrams, 0x10000, assembler_->headerSize());
    std::vector<FrameAssembler::Landing> landings;
    std::vector<ResendRange> resends;
    bool flowing = false;  // the last wake found packets
    bool backlog = false;  // the last wake stopped at its limit with packets still waiting
    while (!stop.stop_requested()) {
        auto wait = kMaxWait;
        {
            std::lock_guard lock(mutex_);
            if (auto next = assembler_->nextDeadline()) {
                auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(*next - FrameAssembler::Clock::now());
                wait = std::clamp(left, 0ms, kMaxWait);
            }
        }
        // A backlog is drained on at once: a nap would let it grow by what arrives meanwhile, and a
        // receiver that takes only so much a wake falls behind for good once the stream outpaces that.
        if (!backlog) awaitStream(socket_, flowing, wait, config_.nap);
        flowing = false;
        backlog = false;
        std::optional<FrameAssembler::Clock::time_point> drainedAt;  // a receive then found no more
        for (int round = 0; round < config_.batchesPerWake && !stop.stop_requested(); ++round) {
            {
                // Only this thread changes the assembler, so the plan holds until the batch is in.
                std::lock_guard lock(mutex_);
                const auto plan = assembler_->planLanding(kBatchDatagrams);
                landings.assign(plan.begin(), plan.end());
            }
            for (std::size_t i = 0; i < kBatchDatagrams; ++i) batch.land(i, landings[i].place);
            const auto asked = FrameAssembler::Clock::now();
            const std::size_t n = batch.receive(socket_);
            if (n == 0) {
                drainedAt = asked;
                break;
            }
            flowing = true;
            std::unique_lock lock(mutex_);
            std::size_t from = 0;
            if (!started_) {
                from = firstLeader(batch, config_);
                if (from == n) {  // no leader yet: nothing of this is the stream's
                    if (!batch.mayHaveMore()) {
                        drainedAt = asked;
                        break;
                    }
                    continue;
                }
                started_ = true;
                startedChanged_.notify_all();
            }
            const auto now = FrameAssembler::Clock::now();
            const std::size_t foreign = feedBatch(*assembler_, batch, landings, config_.sourceIp, now, from);
            foreignPackets_ += foreign;
            if (foreign < n - from) {
                lastFromCamera_ = now.time_since_epoch().count();
                heardCamera_ = true;
            }
            if (!batch.mayHaveMore()) {
                drainedAt = asked;
                break;
            }
            backlog = round + 1 == config_.batchesPerWake;
        }
        if (config_.afterDrain) config_.afterDrain();
        {
            std::lock_guard lock(mutex_);
            // Blocks end by time as the stream stood when the socket was last found drained: what came
            // while this thread was held up since waits unread, and may be the rest of such a block.
            // With a backlog nothing ends by time until it is in.
            assembler_->poll(drainedAt.value_or(FrameAssembler::Clock::now()), !backlog);
            resends.swap(pendingResends_);
        }
        if (!resends.empty()) sendResends(resends);
    }
}

void StreamReceiver::sendResends(std::vector<ResendRange> &ranges) {
    std::array<std::uint8_t, protocol::PACKET_RESEND_EXTENDED_SIZE> buffer{};
    for (const auto &r : ranges) {
        protocol::PacketResendRequest q;
        if (++resendRequestId_ == 0) resendRequestId_ = 1;
        q.requestId = resendRequestId_;
        q.extendedIds = config_.assembler.extendedIds;
        q.blockId = r.blockId;
        q.firstPacketId = r.firstPacketId;
        q.lastPacketId = r.lastPacketId;
        const std::size_t n = protocol::encodePacketResend(q, buffer);
        if (n > 0) socket_.sendTo(std::span(buffer).first(n), *config_.resendTo);
    }
    ranges.clear();
}

StreamReceiver::Copy StreamReceiver::copyNewest(std::span<std::uint8_t> out, std::uint64_t &lastSequence,
                                                FrameView *copied, ColourMode mode) {
    std::optional<FrameAssembler::Pinned> pinned;
    {
        std::lock_guard lock(mutex_);
        pinned = assembler_->acquireNewest();
        if (!pinned) return Copy::NoFrame;
        const std::size_t bytes = bytesInMode(mode, pinned->frame);
        if (pinned->frame.sequence == lastSequence || bytes == 0 || out.size() < bytes) {
            assembler_->release(*pinned);
            if (pinned->frame.sequence == lastSequence) return Copy::Unchanged;
            return bytes == 0 ? Copy::NotInMode : Copy::TooSmall;
        }
    }
    // The slot stays pinned, so the thread writes other slots meanwhile: no lock during the copy. A frame
    // is converted into the mode in this one pass; the stream's format was known to convert when it was
    // opened.
    copyInMode(mode, pinned->frame, out);
    lastSequence = pinned->frame.sequence;
    if (copied) {
        *copied = pinned->frame;
        copied->data = {};
    }
    std::lock_guard lock(mutex_);
    assembler_->release(*pinned);
    return Copy::Copied;
}

std::uint64_t StreamReceiver::newestSequence() const {
    std::lock_guard lock(mutex_);
    return assembler_->newestSequence();
}

StreamStats StreamReceiver::stats() const {
    std::lock_guard lock(mutex_);
    StreamStats s = assembler_->stats().stream;
    s.packetsReceived += foreignPackets_;
    s.packetsBad += foreignPackets_;
    return s;
}

}  // namespace orvyn::camera
