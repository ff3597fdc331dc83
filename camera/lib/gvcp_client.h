// A GVCP control client for one camera: one command outstanding at a time, retried with the same
// request id on timeout, acks matched by code, id and source. Safe to share between threads.
//
// A camera that let a command run out of its tries (the heartbeat's beat among them) counts as silent:
// from then on each command goes out once and waits a fifth of the timeout (a short probe), and a
// command that was waiting for its turn while the silence was learnt fails at once. Any answer from
// the camera ends the silence, so a camera that is back is used again at the next call.
//
// Commands honour the camera's GVCP capability register, read once before the first command that
// needs it: without concatenation a READREG or WRITEREG of several registers goes out one register at a
// time, and without WRITEMEM memory is written a register at a time.
//
// While the camera streams to this program, its stream is watched too: a camera whose stream came and
// then fell quiet for longer than a few frame periods, and that let a try go unanswered, is taken as
// silent after that try. Without a stream (or while it flows) a command keeps all its tries, since a
// datagram dropped on a healthy link must not fail it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "lib/settings.h"
#include "net/udp_socket.h"
#include "protocol/gvcp.h"
#include "sys/thread_safety.h"

namespace orvyn::camera {

using net::Endpoint;
using net::UdpSocket;

// How a command ended: done, no ack in time, the camera refused (with its status), or nonsense.
struct GvcpResult {
    enum class Kind { Done, Timeout, Refused, BadAck, SocketError } kind = Kind::Done;
    protocol::GvcpStatus status = protocol::GvcpStatus::Success;

    explicit operator bool() const { return kind == Kind::Done; }
    static GvcpResult refused(std::uint16_t s) {
        return {Kind::Refused, static_cast<protocol::GvcpStatus>(s)};
    }
};

// The camera's stream as this program receives it: whether anything came yet and when the last
// datagram came, and how long a quiet stream means the camera is gone.
struct StreamWatch {
    std::function<bool()> heard;
    std::function<std::chrono::steady_clock::time_point()> lastFromCamera;
    std::chrono::steady_clock::duration quietAfter{};
};

// How often and how long a command waits; by default the library's settings.
struct Attempts {
    int tries;
    std::chrono::milliseconds timeout;
};

class GvcpClient {
public:
    // A client with its own socket on the local address `localIp`; null when no socket can be had.
    static std::unique_ptr<GvcpClient> connect(const Settings &settings, Endpoint camera,
                                               std::uint32_t localIp);
    // The same on the library's interface through which `camera` is reached (see interfaceToward).
    static std::unique_ptr<GvcpClient> connect(const Settings &settings, Endpoint camera);

    GvcpResult readRegisters(std::span<const std::uint32_t> addresses, std::span<std::uint32_t> values);
    GvcpResult readRegisters(std::span<const std::uint32_t> addresses, std::span<std::uint32_t> values,
                             Attempts attempts);
    GvcpResult readRegister(std::uint32_t address, std::uint32_t &value);
    GvcpResult readRegister(std::uint32_t address, std::uint32_t &value, Attempts attempts);
    GvcpResult writeRegisters(std::span<const protocol::RegisterWrite> writes);
    GvcpResult writeRegister(std::uint32_t address, std::uint32_t value);
    GvcpResult writeRegister(std::uint32_t address, std::uint32_t value, Attempts attempts);
    // Memory in chunks of 512 bytes; sizes must be multiples of 4.
    GvcpResult readMemory(std::uint32_t address, std::span<std::uint8_t> out);
    GvcpResult writeMemory(std::uint32_t address, std::span<const std::uint8_t> data);

    Endpoint camera() const { return camera_; }
    Attempts defaultAttempts() const { return {settings_.tries, settings_.timeout}; }
    // One try of the usual timeout: for a command whose next round comes soon, or that must not hold
    // up a close.
    Attempts oneTry() const { return {1, settings_.timeout}; }
    // The one try a command gets while the camera is silent.
    Attempts probeAttempts() const { return {1, settings_.timeout / 5}; }
    bool silent() const { return silent_; }
    // Watches the camera's stream from now on (see above), or no stream (nullopt). The functions are
    // called with the watch's own lock held, so ending the watch before the stream goes is enough.
    void watchStream(std::optional<StreamWatch> watch);

private:
    GvcpClient(const Settings &settings, Endpoint camera, UdpSocket socket);
    std::uint16_t nextRequestId() ORVYN_REQUIRES(mutex_);
    // The camera's GVCP capability bits, read at the first call and kept.
    GvcpResult capabilities(std::uint32_t &bits, Attempts attempts);
    // Sends `command` and waits for its ack; `onAck` checks the payload of a successful ack.
    // The watched stream came and has been quiet past its limit.
    bool streamFellQuiet();
    template <class OnAck>
    GvcpResult transact(std::span<const std::uint8_t> command, std::uint16_t code, std::uint16_t reqId,
                        Attempts attempts, OnAck &&onAck) ORVYN_REQUIRES(mutex_);

    // Taken instead of mutex_ by every command: holds the lock and knows whether the camera fell
    // silent while this command waited for it.
    class Turn;

    std::atomic<bool> silent_{false};
    std::atomic<std::int64_t> capabilities_{-1};  // -1: not read yet
    std::atomic<std::uint64_t> silences_{0};      // how often the camera fell silent

    sys::Mutex watchMutex_;  // taken last
    std::optional<StreamWatch> watch_ ORVYN_GUARDED_BY(watchMutex_);

    Settings settings_;
    Endpoint camera_;
    sys::Mutex mutex_;  // a command's turn: one command is on the socket at a time
    UdpSocket socket_ ORVYN_GUARDED_BY(mutex_);
    std::uint16_t reqId_ ORVYN_GUARDED_BY(mutex_);
};

}  // namespace orvyn::camera
