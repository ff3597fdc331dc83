// The camera's GVSP sender: while acquisition runs, one block per frame of the moving test pattern to
// the destination the controller wrote (SCDA0:SCP0, packet size from SCPS0, never fragmented), spread
// over the frame period and kept to the link rate (--link-mbps) and packet delay (SCPD0), with fault
// injection (--loss) and resends of the last few blocks on PACKETRESEND. A second thread renders the next
// frame while the current one goes out, so sending has the frame period to itself.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "emulator/camera_options.h"
#include "emulator/emulated_camera.h"
#include "emulator/resend_budget.h"
#include "emulator/stream_pacing.h"
#include "net/udp_socket.h"
#include "protocol/gvcp.h"
#include "protocol/gvsp.h"
#include "sys/thread_safety.h"

namespace orvyn::emulator {

// Decides which first transmissions are dropped on purpose; resent packets are never dropped, so
// resends can make a block whole. Every stream packet (leader, payload, trailer) counts.
class LossInjector {
public:
    explicit LossInjector(const LossSpec &spec);
    bool drop();

private:
    LossSpec spec_;
    std::uint64_t count_ = 0;
    std::mt19937 random_;
    std::uniform_real_distribution<double> uniform_{0.0, 1.0};
};

class StreamSender {
public:
    StreamSender(EmulatedCamera &camera, const CameraOptions &options);
    ~StreamSender();  // stops and joins both threads
    StreamSender(const StreamSender &) = delete;
    StreamSender &operator=(const StreamSender &) = delete;

    // Opens the stream socket and starts the sender and render threads, or says why it cannot.
    sys::Status start();
    // Queues a PACKETRESEND from `from` (on the GVCP thread); served between the sender's batches. Only
    // the stream's receivers are served: hosts of the camera's subnet, and for a unicast stream its
    // destination host only.
    void requestResend(const protocol::PacketResendRequest &request, const Peer &from);

    // What the camera refused to resend, since it started.
    struct ResendRefusals {
        std::uint64_t offSubnet = 0;     // requests from hosts off its subnet
        std::uint64_t notReceiver = 0;   // requests from hosts the stream does not go to, or while none runs
        std::uint64_t overBudget = 0;    // packets asked for beyond the resend budget
        std::uint64_t unknownBlock = 0;  // requests for blocks it no longer holds
        bool operator==(const ResendRefusals &) const = default;
    };
    ResendRefusals resendRefusals() const;

    static constexpr std::size_t kRetainedBlocks = 4;  // blocks a resend can still be served from

private:
    // Frame n lives in slot n % kFrameSlots. The sender owns every field but `pixels` and `pixelsOf`;
    // the render thread writes those of frame sent + 1 only, a slot the sender neither sends nor resends
    // from.
    struct Frame {
        std::uint64_t number = 0;  // 0: slot unused
        std::uint64_t blockId = 0;
        std::uint64_t timestamp = 0;
        protocol::GvspLayout layout;
        std::uint32_t packetSize = 0;      // SCPS0 when it was sent
        ImageFormat image;                 // of the block as sent
        std::vector<std::uint8_t> pixels;  // the block's payload, in the stream's pixel format
        std::vector<std::uint8_t> rgb;     // the pattern in RGB8, drawn into `pixels` for other formats
        std::uint64_t pixelsOf = 0;        // the frame `pixels` holds (0: none)
        ImageFormat pixelsImage;           // the size `pixels` was drawn at
    };
    static constexpr std::size_t kFrameSlots = kRetainedBlocks + 1;  // + the one being rendered
    struct Destination {
        net::Endpoint to;
        std::uint32_t packetSize = 0;
        std::uint32_t packetDelay = 0;  // SCPD0, timestamp ticks
    };

    // The sender's and the render thread's loops; each ends when its thread is asked to stop.
    void run(const std::stop_token &stop);
    void renderAhead(const std::stop_token &stop);
    // Draws frame `number` into `frame` at the size of `image`, only what differs from what it holds.
    static void render(Frame &frame, std::uint64_t number, const ImageFormat &image);
    // Hands frame `number` to the sender once its pixels are ready; null on stop.
    Frame *takeRendered(const std::stop_token &stop, std::uint64_t number) ORVYN_EXCLUDES(mutex_);
    // Sends packets [first, last] of `frame` at once; `resent` marks them and skips the loss injection.
    // Each one's time on the link goes on the pacer, so paced batches after it wait for it; `due` is when
    // the batch was meant to go (none: now), so a late wake-up is made up.
    void sendPackets(const Frame &frame, std::uint32_t first, std::uint32_t last, bool resent,
                     const net::Endpoint &to, std::optional<Clock::time_point> due = std::nullopt);
    // Sends the resent packets [first, last] of `frame`; paced, in batches the link carries as first
    // transmissions go, so a burst never overflows a slow link's queue. False on stop.
    bool sendResent(const std::stop_token &stop, const Frame &frame, std::uint32_t first, std::uint32_t last,
                    const net::Endpoint &to);
    // Waits until `until` or a stop request, serving nothing. False on stop.
    bool pauseUntil(const std::stop_token &stop, Clock::time_point until) ORVYN_EXCLUDES(mutex_);
    void serveResends(const std::stop_token &stop, const net::Endpoint &to) ORVYN_EXCLUDES(mutex_);
    // Waits until `until` or a stop request; serves resends that come meanwhile. False on stop.
    bool waitServing(const std::stop_token &stop, Clock::time_point until,
                     const std::optional<net::Endpoint> &to) ORVYN_EXCLUDES(mutex_);
    // Where the stream goes with `settings` (one read of the registers, so image and destination agree).
    std::optional<Destination> destination(const StreamSettings &settings);

    EmulatedCamera &camera_;
    const CameraOptions &options_;
    std::optional<net::UdpSocket> socket_;
    LossInjector loss_;
    std::vector<Frame> frames_;
    std::uint64_t frameNumber_ = 0;
    std::vector<std::uint8_t> headers_;  // one GVSP header per packet of a batch
    net::SendBatch batch_;
    Pacer pacer_;
    ResendBudget resendBudget_;
    std::uint32_t packetSize_ = 1500;  // of the stream's newest block
    std::atomic<std::uint64_t> refusedOffSubnet_{0}, refusedNotReceiver_{0}, refusedOverBudget_{0},
        refusedUnknownBlock_{0};
    ResendRefusals reported_;  // what the log last said
    Clock::time_point reportedAt_ = Clock::now();
    // Says on stderr, at most once a second, what resends were refused since it last did.
    void reportRefusals();
    std::uint32_t refusedDestination_ = 0;
    std::uint32_t refusedPacketSize_ = 0;

    sys::Mutex mutex_;
    std::condition_variable_any wake_;  // a resend request came
    std::deque<protocol::PacketResendRequest> resends_ ORVYN_GUARDED_BY(mutex_);
    // The frame being sent: the renderer may fill the one after it.
    std::uint64_t sending_ ORVYN_GUARDED_BY(mutex_) = 0;
    std::uint64_t rendered_ ORVYN_GUARDED_BY(mutex_) = 0;  // the newest frame whose pixels are ready
    std::condition_variable_any renderWake_, renderedWake_;
    // Last: they use the members above. Each is asked to stop by the destructor before either is joined,
    // as the sender may wait for the renderer.
    std::jthread thread_;
    std::jthread renderer_;
};

}  // namespace orvyn::emulator
