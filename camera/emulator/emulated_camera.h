// The camera's register logic: bootstrap and manufacturer registers, control privilege and heartbeat,
// memory regions, firmware upload and reboot. No sockets: the GVCP server feeds it requests.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "emulator/camera_options.h"
#include "emulator/persistent_state.h"
#include "net/udp_socket.h"
#include "protocol/gvcp.h"
#include "sys/thread_safety.h"

namespace orvyn::emulator {

using Clock = std::chrono::steady_clock;
// The timestamp clock (TICK_FREQUENCY): leader timestamps and SCPD0 count nanoseconds.
inline constexpr std::uint64_t kTimestampHz = 1'000'000'000;
using protocol::GvcpStatus;

// Who sent a command: the primary application is identified by address and port.
using Peer = net::Endpoint;

// The image the camera streams: a region of its sensor, in one pixel format.
struct ImageFormat {
    std::uint32_t width = 0, height = 0;
    std::uint32_t offsetX = 0, offsetY = 0;
    std::uint32_t pixelFormat = 0;
    bool operator==(const ImageFormat &) const = default;
};

// The stream channel as the controller configured it; the stream sender reads it.
struct StreamSettings {
    std::uint32_t hostPort = 0;     // SCP0 low 16 bits; 0 = channel closed
    std::uint32_t destination = 0;  // SCDA0
    std::uint32_t packetSize = 0;   // SCPS0 low 16 bits
    std::uint32_t packetDelay = 0;  // SCPD0
    bool acquisition = false;       // AcquisitionStart written, not yet stopped
    ImageFormat image;
    std::uint32_t fps = 1;
};

class EmulatedCamera {
public:
    // Saves the settings, or says why they could not be saved.
    using PersistFn = std::function<sys::Status(const PersistentSettings &)>;

    // `initial` is what the camera starts with (defaults, file and options merged); `persist` is
    // called with the new settings before every change of one of them takes effect: a change that
    // cannot be saved is refused (GVCP status ERROR) and the register keeps its value.
    EmulatedCamera(const CameraOptions &options, const PersistentSettings &initial, PersistFn persist);

    GvcpStatus readRegister(std::uint32_t address, std::uint32_t &value, const Peer &from,
                            Clock::time_point now);
    GvcpStatus writeRegister(std::uint32_t address, std::uint32_t value, const Peer &from,
                             Clock::time_point now);
    // Reads/writes `count` bytes at `address`; every word must lie in a mapped region or register.
    GvcpStatus readMemory(std::uint32_t address, std::span<std::uint8_t> out, const Peer &from,
                          Clock::time_point now);
    GvcpStatus writeMemory(std::uint32_t address, std::span<const std::uint8_t> data, const Peer &from,
                           Clock::time_point now);

    // The 248-byte bootstrap image a DISCOVERY_ACK carries.
    std::array<std::uint8_t, protocol::DISCOVERY_PAYLOAD_SIZE> discoveryImage();

    // Restarts the heartbeat timer when `from` is the primary application (any valid command does).
    void noteCommand(const Peer &from, Clock::time_point now);
    // Frees control when the primary fell silent past the heartbeat timeout; returns true if it did.
    bool expireControl(Clock::time_point now);
    // While a reboot after a firmware upload runs, the camera answers nothing.
    bool rebooting(Clock::time_point now);
    // When something timed happens next (heartbeat expiry, end of reboot), for the server's poll.
    std::optional<Clock::time_point> nextDeadline();

    StreamSettings streamSettings();
    // The camera's clock (kTimestampHz) at `now`, as leaders carry it and the timestamp latch reads it.
    std::uint64_t timestamp(Clock::time_point now);
    // The size of the test packet the last write of SCPS0 with the fire bit asked for, once.
    std::optional<std::uint32_t> takeTestPacket();
    PersistentSettings persistentSettings();
    std::optional<Peer> primary();

private:
    bool isPrimaryLocked(const Peer &from) const ORVYN_REQUIRES(mutex_) {
        return primary_ && *primary_ == from;
    }
    bool mayReadLocked(const Peer &from) const ORVYN_REQUIRES(mutex_);
    void releaseControlLocked() ORVYN_REQUIRES(mutex_);
    bool expireLocked(Clock::time_point now) ORVYN_REQUIRES(mutex_);
    // Saves the settings as they now are; false when that failed.
    bool persistLocked() ORVYN_REQUIRES(mutex_);
    // Why a stream channel write or AcquisitionStart cannot be served, printed once per refused value.
    void refuseLocked(const std::string &why) ORVYN_REQUIRES(mutex_);
    bool readWordLocked(std::uint32_t address, std::uint32_t &value) const ORVYN_REQUIRES(mutex_);
    GvcpStatus writeWordLocked(std::uint32_t address, std::uint32_t value, const Peer &from,
                               Clock::time_point now) ORVYN_REQUIRES(mutex_);
    GvcpStatus applyFirmwareLocked(Clock::time_point now) ORVYN_REQUIRES(mutex_);
    // Writes one of the image format's registers; refused while acquisition or TLParamsLocked locks them.
    GvcpStatus writeImageFormatLocked(std::uint32_t address, std::uint32_t value) ORVYN_REQUIRES(mutex_);
    ImageFormat defaultImageFormat() const;
    std::uint64_t timestampLocked(Clock::time_point now) const ORVYN_REQUIRES(mutex_);
    std::string deviceVersionLocked() const ORVYN_REQUIRES(mutex_);

    mutable sys::Mutex mutex_;
    const CameraOptions options_;
    PersistFn persist_;
    PersistentSettings settings_ ORVYN_GUARDED_BY(mutex_);

    std::optional<Peer> primary_ ORVYN_GUARDED_BY(mutex_);
    std::uint32_t ccp_ ORVYN_GUARDED_BY(mutex_) = 0;
    Clock::time_point lastPrimaryCommand_ ORVYN_GUARDED_BY(mutex_){};
    std::uint32_t heartbeatMs_ ORVYN_GUARDED_BY(mutex_);
    std::uint32_t gvcpConfig_ ORVYN_GUARDED_BY(mutex_) = 0;
    std::optional<Clock::time_point> rebootUntil_ ORVYN_GUARDED_BY(mutex_);

    std::uint32_t scp0_ ORVYN_GUARDED_BY(mutex_) = 0;
    std::uint32_t scps0_ ORVYN_GUARDED_BY(mutex_);
    std::uint32_t scpd0_ ORVYN_GUARDED_BY(mutex_) = 0;
    std::uint32_t scda0_ ORVYN_GUARDED_BY(mutex_) = 0;
    std::uint32_t sccfg0_ ORVYN_GUARDED_BY(mutex_) = 0;
    bool acquisition_ ORVYN_GUARDED_BY(mutex_) = false;
    std::optional<std::uint32_t> testPacket_ ORVYN_GUARDED_BY(mutex_);
    std::string lastRefusal_ ORVYN_GUARDED_BY(mutex_);

    ImageFormat image_ ORVYN_GUARDED_BY(mutex_);
    std::uint32_t fps_ ORVYN_GUARDED_BY(mutex_);
    bool tlParamsLocked_ ORVYN_GUARDED_BY(mutex_) = false;
    Clock::time_point epoch_ ORVYN_GUARDED_BY(mutex_) = Clock::now();  // the timestamp clock's zero
    std::uint64_t latchedTimestamp_ ORVYN_GUARDED_BY(mutex_) = 0;

    std::vector<std::uint8_t> firmwareMemory_;
    std::string xml_;
};

}  // namespace orvyn::emulator
