// The receiver thread of one open camera: drains its stream socket in recvmmsg batches, drops what
// does not come from the camera, reassembles blocks in a FrameAssembler and, for the controller, asks
// the camera for missing packets. The program's memory is never touched here: copyNewest runs on the
// caller's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <thread>
#include <vector>

#include "lib/colour_mode.h"
#include "lib/frame_assembler.h"
#include "lib/receive_path.h"
#include "net/packet_ring.h"
#include "net/udp_socket.h"
#include "stream_counters.h"

namespace orvyn::camera {

// Waits, up to `wait`, for more of a stream that `socket` receives. While packets flow (`flowing`: the
// last drain found some) whoever drains a stream socket naps 0.5 ms instead of waiting on the socket:
// a thread asleep on the socket is woken for every datagram, on the sender's CPU time (with a
// multicast group, once per receiver), which held the camera's rate well under what the link carries.
// Otherwise it sleeps on the socket; false when nothing came within `wait` then.
// `nap`, when set, naps in place of sleeping (tests watch when it is called).
using Nap = std::function<void(std::chrono::steady_clock::duration)>;
bool awaitStream(const net::UdpSocket &socket, bool flowing, std::chrono::steady_clock::duration wait,
                 const Nap &nap = {});

struct ReceiverConfig {
    AssemblerConfig assembler;
    std::uint32_t sourceIp = 0;             // only the camera's packets are taken
    std::optional<net::Endpoint> resendTo;  // controller: the camera's GVCP endpoint
    // A virtual device: the stream starts at its first leader of the configured format from the camera;
    // what comes before it (the rest of a frame in flight at the open) is dropped uncounted.
    bool fromLeader = false;
    // A wake drains at most this many batches, then runs the clock (resends, timeouts); it drains on at
    // once while packets wait, and naps (awaitStream) only once a drain found the socket empty.
    int batchesPerWake = 32;
    Nap nap;
    // Where the datagrams are read. Through a packet ring each one passes the checks the kernel makes
    // before a socket gets it, then the same ones as from the socket; the socket stays bound and joined
    // (for the port, the group and the resend requests) but drops what comes to it. Should a fragment
    // of a datagram from the camera come, the receiver goes over to the socket for good, where the
    // kernel reassembles it. The socket-only settings above do not apply to the ring.
    ReceivePath receivePath = ReceivePath::Auto;
    // Called after each drain, before the clock runs (tests hold the thread up there).
    std::function<void()> afterDrain;
};

class StreamReceiver {
public:
    // Starts the thread on `socket` (bound, joined, buffers set). Null when the stream's format gives
    // no layout or its frame slots cannot be had.
    static std::unique_ptr<StreamReceiver> start(net::UdpSocket socket, const ReceiverConfig &config);
    ~StreamReceiver();  // wakes, stops and joins the thread
    StreamReceiver(const StreamReceiver &) = delete;
    StreamReceiver &operator=(const StreamReceiver &) = delete;

    enum class Copy { NoFrame, Copied, Unchanged, TooSmall, NotInMode };
    // Copies the newest finished frame into `out` in `mode` unless it is the one numbered `lastSequence`,
    // which is then updated; `copied`, if given, receives what describes the frame copied (its `data`
    // empty). The frame is pinned while it is copied, so the thread never reuses its slot.
    Copy copyNewest(std::span<std::uint8_t> out, std::uint64_t &lastSequence, FrameView *copied = nullptr,
                    ColourMode mode = ColourMode::Rgb24);

    // The sequence of the newest finished frame (0 before the first): what copyNewest would copy.
    std::uint64_t newestSequence() const;

    StreamStats stats() const;
    // When the last datagram from the camera came (the start, before the first).
    std::chrono::steady_clock::time_point lastFromCamera() const {
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(lastFromCamera_));
    }
    // With `fromLeader`: waits until the stream's first leader came, up to `deadline`; false when none
    // did by then. Without it the stream starts at once.
    bool waitForLeader(std::chrono::steady_clock::time_point deadline);
    // Whether any datagram came from the camera yet.
    bool heardCamera() const { return heardCamera_; }
    // Whether the stream is read from a packet ring now.
    bool readsRing() const { return readsRing_; }

private:
    StreamReceiver(net::UdpSocket socket, const ReceiverConfig &config,
                   std::unique_ptr<FrameAssembler> assembler);
    // The thread: the ring's loop, or the socket's (from the start, or once the ring gave up).
    void run(const std::stop_token &stop);
    void runSocket(const std::stop_token &stop);
    // Returns when stopped (true) or, having gone over to the socket, false. In stream_receiver_ring.cpp.
    bool runRing(const std::stop_token &stop);
    void openRing();
    void sendResends(std::vector<ResendRange> &ranges);

    net::UdpSocket socket_;
    ReceiverConfig config_;

    mutable std::mutex mutex_;  // guards the assembler and the counters below
    std::unique_ptr<FrameAssembler> assembler_;
    std::vector<ResendRange> pendingResends_;
    std::uint64_t foreignPackets_ = 0;  // from another sender, or cut by the buffer
    bool started_ = false;              // the stream started (at once, or at its first leader)
    std::condition_variable startedChanged_;

    std::uint16_t resendRequestId_ = 0;
    std::atomic<std::chrono::steady_clock::rep> lastFromCamera_{0};
    std::atomic<bool> heardCamera_{false};
    std::optional<net::PacketRing> ring_;
    std::atomic<bool> readsRing_{false};
    std::jthread thread_;  // last: it uses the members above
};

// Whether `datagram` is a leader of the configured format that a stream read `fromLeader` starts at.
bool isStreamStart(std::span<const std::uint8_t> datagram, const AssemblerConfig &config);

// Hands one received batch to the assembler: the datagrams that landed where `landings` (the plan the
// batch was received with) put them are taken where they lie, every other one is made whole first (all
// of them before any is handed in). Datagrams not from `sourceIp`, or cut, are not handed in; returns
// how many there were.
// Datagrams before `from` are left out.
std::size_t feedBatch(FrameAssembler &assembler, net::ReceiveBatch &batch,
                      std::span<const FrameAssembler::Landing> landings, std::uint32_t sourceIp,
                      FrameAssembler::Clock::time_point now, std::size_t from = 0);

}  // namespace orvyn::camera
