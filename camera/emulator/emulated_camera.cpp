// Register map, control privilege, heartbeat and firmware upload of the emulated camera.
#include "emulator/emulated_camera.h"

#include <algorithm>
#include <iostream>
#include <utility>

#include "emulator/genicam_xml.h"
#include "emulator/stream_destination.h"
#include "emulator/test_pattern.h"
#include "image/pixel_conversion.h"
#include "protocol/byte_io.h"
#include "protocol/gvcp_firmware.h"
#include "protocol/pixel_format.h"
#include "protocol/registers.h"

namespace orvyn::emulator {

namespace reg = protocol::reg;

namespace {

// The bit of --multicast-support that lets a client change the multicast registers; without it
// writes to MULTICAST_ENABLED and MULTICAST_IP return WriteProtect, while reads still work.
constexpr std::uint32_t kMultiCastConfigBit = 0x2;

// The 4 bytes of `text` (NUL-padded to `size`) at `address`, when it lies in [base, base + size).
bool stringWord(const std::string &text, std::uint32_t base, std::uint32_t size, std::uint32_t address,
                std::uint32_t &value) {
    if (address < base || address >= base + size) return false;
    std::uint32_t offset = address - base;
    value = 0;
    for (std::uint32_t i = 0; i < 4; ++i) {
        std::uint8_t c = offset + i < text.size() ? static_cast<std::uint8_t>(text[offset + i]) : 0;
        // The first character ends up in the top byte: "Orvyn" reads as 0x4F727679 at offset 0 and
        // 0x6E000000 at offset 4. The cast to an unsigned byte above keeps characters from 0x80 up
        // from spreading sign bits.
        value = value << 8 | c;
    }
    return true;
}

// True when the whole range lies in the region. The sums are 64-bit, so a range at the very top of
// the address space doesn't wrap round to a small end address.
bool inRegion(std::uint32_t address, std::size_t length, std::uint32_t base, std::uint32_t size) {
    return address >= base && std::uint64_t{address} + length <= std::uint64_t{base} + size;
}

// True when a non-empty range shares a byte with the region; one that ends exactly at `base` does
// not. writeMemory pairs it with inRegion to find ranges that straddle a border.
bool overlaps(std::uint32_t address, std::size_t length, std::uint32_t base, std::uint32_t size) {
    return std::uint64_t{address} < std::uint64_t{base} + size && std::uint64_t{address} + length > base;
}

}  // namespace

// Settings that survive a power cycle come from `initial`, the other start values from the
// options. defaultImageFormat() reads options_, so options_ must stay declared before image_ in
// the class: members are initialised in declaration order, whatever the order of this list.
EmulatedCamera::EmulatedCamera(const CameraOptions &options, const PersistentSettings &initial,
                               PersistFn persist)
    : options_(options),
      persist_(std::move(persist)),
      settings_(initial),
      heartbeatMs_(options.heartbeatMs),
      scps0_(options.packetSize & 0xFFFF),
      image_(defaultImageFormat()),
      fps_(options.fps),
      firmwareMemory_(reg::FIRMWARE_REGION_SIZE, 0),
      xml_(genicamXml(options)) {}

ImageFormat EmulatedCamera::defaultImageFormat() const {
    return ImageFormat{options_.width, options_.height, 0, 0, options_.pixelFormat};
}

// Counts nanoseconds since epoch_, which a TIMESTAMP_RESET write or an applied firmware moves to
// its own `now`. A `now` earlier than epoch_ would wrap to a huge number in the cast.
std::uint64_t EmulatedCamera::timestampLocked(Clock::time_point now) const {
    return static_cast<std::uint64_t>(std::chrono::nanoseconds(now - epoch_).count());
}

// Plain control leaves reading open to everyone; only exclusive control shuts other peers out.
// Callers run expireLocked first, so a controller that fell silent no longer blocks them.
bool EmulatedCamera::mayReadLocked(const Peer &from) const {
    return !primary_ || (ccp_ & reg::CCP_EXCLUSIVE) == 0 || isPrimaryLocked(from);
}

// Reached when the controller gives up CCP, when its heartbeat runs out and when firmware is
// applied. The destination, packet size and image format are left alone here; applyFirmwareLocked
// resets those itself.
void EmulatedCamera::releaseControlLocked() {
    primary_.reset();
    ccp_ = 0;
    tlParamsLocked_ = false;  // the transport layer that locked the parameters is gone
    // Without a controller nothing streams: stop acquisition and close the channel.
    acquisition_ = false;
    scp0_ = 0;
}

// Without a persist function the answer is success, so settings then change in memory only.
// Callers put the new value into settings_ first, because the function gets the whole structure,
// and restore the old one on false.
bool EmulatedCamera::persistLocked() {
    return !persist_ || persist_(settings_);
}

void EmulatedCamera::refuseLocked(const std::string &why) {
    if (why == lastRefusal_) return;  // a client that retries is told once
    lastRefusal_ = why;
    std::cerr << "orvyn-camera: " << why << "\n";
}

// Major number in the upper 16 bits, minor in the lower: 0x00020005 gives "firmware 2.5".
std::string EmulatedCamera::deviceVersionLocked() const {
    std::uint32_t v = settings_.firmwareVersion;
    return "firmware " + std::to_string(v >> 16) + "." + std::to_string(v & 0xFFFF);
}

// The one place that maps an address to its current value, used for single reads, block reads and
// the discovery image. It changes no state, so the write methods also call it to ask whether an
// address exists. A new writable register needs a case here as well, or writeMemory refuses it as
// InvalidAddress.
bool EmulatedCamera::readWordLocked(std::uint32_t a, std::uint32_t &value) const {
    // The MAC is built from the device ID, so cameras with different IDs differ in it. ID 1001 is
    // 0x3E9 and gives 02:00:00:00:03:E9; the 0x02 marks a locally administered address.
    const std::array<std::uint8_t, 6> mac{0x02,
                                          0x00,
                                          static_cast<std::uint8_t>(options_.deviceId >> 24),
                                          static_cast<std::uint8_t>(options_.deviceId >> 16),
                                          static_cast<std::uint8_t>(options_.deviceId >> 8),
                                          static_cast<std::uint8_t>(options_.deviceId)};
    switch (a) {
        case reg::VERSION:
            value = 0x00020000;
            return true;
        case reg::DEVICE_MODE:
            value = 0x80000001;
            return true;
        case reg::MAC_HIGH:
            value = std::uint32_t{mac[0]} << 8 | mac[1];
            return true;
        case reg::MAC_LOW:
            value = std::uint32_t{mac[2]} << 24 | std::uint32_t{mac[3]} << 16 | std::uint32_t{mac[4]} << 8 |
                    mac[5];
            return true;
        case reg::NIC_CAPABILITY:
            value = reg::IP_CONFIG_PERSISTENT | reg::IP_CONFIG_DHCP | reg::IP_CONFIG_LLA;
            return true;
        case reg::NIC_CONFIGURATION:
            value = reg::IP_CONFIG_LLA | (settings_.persistentIp != 0 ? reg::IP_CONFIG_PERSISTENT : 0);
            return true;
        case reg::CURRENT_IP:
            value = options_.ip;
            return true;
        case reg::CURRENT_SUBNET:
            value = options_.network.netmask;
            return true;
        case reg::CURRENT_GATEWAY:
            value = 0;
            return true;
        case reg::NUM_INTERFACES:
            value = 1;
            return true;
        case reg::PERSISTENT_IP:
            value = settings_.persistentIp;
            return true;
        case reg::PERSISTENT_SUBNET:
            value = settings_.persistentSubnet;
            return true;
        case reg::PERSISTENT_GATEWAY:
            value = settings_.persistentGateway;
            return true;
        case reg::LINK_SPEED:
            value = 1000;
            return true;
        case reg::NUM_MESSAGE_CHANNELS:
            value = 0;
            return true;
        case reg::NUM_STREAM_CHANNELS:
            value = 1;
            return true;
        case reg::GVSP_CAPABILITY:
            value = 0;
            return true;
        case reg::MESSAGE_CAPABILITY:
            value = 0;
            return true;
        case reg::GVCP_CAPABILITY:
            value = reg::GVCP_CAP_CONCATENATION | reg::GVCP_CAP_WRITEMEM | reg::GVCP_CAP_PACKETRESEND |
                    reg::GVCP_CAP_CCP_APP_PORT_IP | reg::GVCP_CAP_SERIAL_NUMBER | reg::GVCP_CAP_USER_NAME;
            return true;
        case reg::HEARTBEAT_TIMEOUT:
            value = heartbeatMs_;
            return true;
        case reg::TICK_FREQUENCY_HIGH:
            value = 0;
            return true;
        case reg::TICK_FREQUENCY_LOW:
            value = static_cast<std::uint32_t>(kTimestampHz);
            return true;
        case reg::TIMESTAMP_CONTROL:
            value = 0;  // write-only: a command
            return true;
        case reg::TIMESTAMP_VALUE_HIGH:
            // Both halves come from the latched copy, not the running clock, so two separate reads
            // still make one consistent 64-bit time.
            value = static_cast<std::uint32_t>(latchedTimestamp_ >> 32);
            return true;
        case reg::TIMESTAMP_VALUE_LOW:
            value = static_cast<std::uint32_t>(latchedTimestamp_);
            return true;
        case reg::GVCP_CONFIGURATION:
            value = gvcpConfig_;
            return true;
        case reg::PENDING_TIMEOUT:
            value = 100;
            return true;
        case reg::CCP:
            value = ccp_;
            return true;
        case reg::PRIMARY_PORT:
            value = primary_ ? primary_->port : 0;
            return true;
        case reg::PRIMARY_IP:
            value = primary_ ? primary_->ip : 0;
            return true;
        case reg::SCP0:
            value = scp0_;
            return true;
        case reg::SCPS0:
            value = scps0_;
            return true;
        case reg::SCPD0:
            value = scpd0_;
            return true;
        case reg::SCDA0:
            value = scda0_;
            return true;
        case reg::SCSP0:
            value = 0;
            return true;
        case reg::SCC0:
            value = 0;
            return true;
        case reg::SCCFG0:
            value = sccfg0_;
            return true;
        case reg::DEVICE_ID:
            value = options_.deviceId;
            return true;
        case reg::CAMERA_ID:
            value = settings_.cameraId;
            return true;
        case reg::MULTICAST_SUPPORT:
            value = options_.multicastSupport;
            return true;
        case reg::MULTICAST_ENABLED:
            value = settings_.multicastEnabled ? 1 : 0;
            return true;
        case reg::MULTICAST_IP:
            value = settings_.multicastIp;
            return true;
        case reg::FIRMWARE_VERSION:
            value = settings_.firmwareVersion;
            return true;
        case reg::FIRMWARE_STATE:
            // Derived from the stored version at each read, so the state turns to current as soon
            // as applyFirmwareLocked has stored a new enough one.
            value = settings_.firmwareVersion < protocol::FIRMWARE_VERSION_CURRENT
                        ? reg::FIRMWARE_STATE_UPLOAD_NEEDED
                        : reg::FIRMWARE_STATE_CURRENT;
            return true;
        case reg::FIRMWARE_UPLOAD_MS:
            value = options_.uploadMs;
            return true;
        case reg::SENSOR_WIDTH:
            value = image_.width;
            return true;
        case reg::SENSOR_HEIGHT:
            value = image_.height;
            return true;
        case reg::OFFSET_X:
            value = image_.offsetX;
            return true;
        case reg::OFFSET_Y:
            value = image_.offsetY;
            return true;
        case reg::PIXEL_FORMAT:
            value = image_.pixelFormat;
            return true;
        case reg::PAYLOAD_SIZE:
            value = static_cast<std::uint32_t>(
                image::frameBytes(image_.pixelFormat, image_.width, image_.height));
            return true;
        case reg::SENSOR_MAX_WIDTH:
            value = options_.width;
            return true;
        case reg::SENSOR_MAX_HEIGHT:
            value = options_.height;
            return true;
        case reg::TL_PARAMS_LOCKED:
            value = tlParamsLocked_ ? 1 : 0;
            return true;
        case reg::ACQUISITION_STATUS:
            value = acquisition_ ? 1 : 0;
            return true;
        case reg::FRAME_RATE:
            value = fps_;
            return true;
        case reg::FIRMWARE_APPLY:
        case reg::ACQUISITION_START:
        case reg::ACQUISITION_STOP:
            value = 0;
            return true;  // write-only commands read as 0
        default:
            break;
    }
    if (stringWord("Orvyn", reg::MANUFACTURER_NAME, 32, a, value)) return true;
    if (stringWord("Orvyn emulated RGB camera", reg::MODEL_NAME, 32, a, value)) return true;
    if (stringWord(deviceVersionLocked(), reg::DEVICE_VERSION, 32, a, value)) return true;
    if (stringWord("orvyn-camera device " + std::to_string(options_.deviceId), reg::MANUFACTURER_INFO, 48, a,
                   value))
        return true;
    if (stringWord("OC" + std::to_string(options_.deviceId), reg::SERIAL_NUMBER, 16, a, value)) return true;
    if (stringWord(settings_.userName, reg::USER_NAME, 16, a, value)) return true;
    if (stringWord(genicamUrl(xml_), reg::FIRST_URL, 512, a, value)) return true;
    if (stringWord("", reg::SECOND_URL, 512, a, value)) return true;
    // The size is rounded up to whole words so the tail of the XML can be read: 10 bytes make a
    // region of 12, with NULs in the last two.
    if (stringWord(xml_, reg::XML_REGION, static_cast<std::uint32_t>((xml_.size() + 3) / 4 * 4), a, value))
        return true;
    if (inRegion(a, 4, reg::FIRMWARE_REGION, reg::FIRMWARE_REGION_SIZE)) {
        auto r = protocol::readU32(firmwareMemory_, a - reg::FIRMWARE_REGION);
        value = r.value_or(0);
        return true;
    }
    if (a < 0x100) {  // reserved words of the discovery image
        value = 0;
        return true;
    }
    return false;
}

GvcpStatus EmulatedCamera::readRegister(std::uint32_t address, std::uint32_t &value, const Peer &from,
                                        Clock::time_point now) {
    sys::MutexLock lock(mutex_);
    expireLocked(now);
    if (!mayReadLocked(from)) return GvcpStatus::AccessDenied;
    if (address % 4 != 0) return GvcpStatus::BadAlignment;
    return readWordLocked(address, value) ? GvcpStatus::Success : GvcpStatus::InvalidAddress;
}

GvcpStatus EmulatedCamera::writeRegister(std::uint32_t address, std::uint32_t value, const Peer &from,
                                         Clock::time_point now) {
    sys::MutexLock lock(mutex_);
    expireLocked(now);
    if (address % 4 != 0) return GvcpStatus::BadAlignment;
    // CCP is handled before the controller check, because writing it is how a peer without control
    // gets it.
    if (address == reg::CCP) {
        const bool wantsControl = (value & (reg::CCP_CONTROL | reg::CCP_EXCLUSIVE)) != 0;
        // While another peer holds control, every CCP write is denied, one that clears the bits
        // included.
        if (primary_ && !isPrimaryLocked(from)) return GvcpStatus::AccessDenied;
        if (isPrimaryLocked(from)) {
            if (wantsControl)
                ccp_ = value & (reg::CCP_CONTROL | reg::CCP_EXCLUSIVE);
            else
                releaseControlLocked();
        } else if (wantsControl) {
            primary_ = from;
            ccp_ = value & (reg::CCP_CONTROL | reg::CCP_EXCLUSIVE);
            // Starts the heartbeat. With the old time left here, the next expireLocked could take
            // the new control away at once.
            lastPrimaryCommand_ = now;
        }
        return GvcpStatus::Success;
    }
    if (!isPrimaryLocked(from)) return GvcpStatus::AccessDenied;
    return writeWordLocked(address, value, from, now);
}

// Callers have already checked alignment and control. Named registers are handled in the switch;
// the user name, the firmware region and the answer for words that can't be written come after it.
GvcpStatus EmulatedCamera::writeWordLocked(std::uint32_t a, std::uint32_t value, const Peer &,
                                           Clock::time_point now) {
    // A persistent setting changes only once it is saved: a write the next power cycle would undo is
    // refused.
    auto setPersistent = [this, a](auto &field, auto v) ORVYN_REQUIRES(mutex_) {
        if (field == v) return GvcpStatus::Success;
        auto old = std::exchange(field, v);
        if (persistLocked()) return GvcpStatus::Success;
        field = std::move(old);
        std::cerr << "orvyn-camera: refused a write of register 0x" << std::hex << a << std::dec
                  << ": the camera cannot keep its new value\n";
        return GvcpStatus::Error;
    };
    // Stream packets are never fragmented, and the camera streams to hosts of its subnet and to groups
    // only: a setting it would not stream with is refused, so the client learns it at once.
    auto packetSizeFits = [this](std::uint32_t size) ORVYN_REQUIRES(mutex_) {
        if (size <= static_cast<std::uint32_t>(options_.network.mtu)) return true;
        refuseLocked("not streaming packets of " + std::to_string(size) + " bytes: the MTU of " +
                     options_.network.name + " is " + std::to_string(options_.network.mtu) +
                     " and stream packets are never fragmented");
        return false;
    };
    auto destinationServed = [this](std::uint32_t address) ORVYN_REQUIRES(mutex_) {
        // Address 0 passes without the subnet check, so a client can clear SCDA0.
        if (address == 0 || isAllowedStreamDestination(address, options_.network)) return true;
        refuseLocked(refusedDestinationMessage(address, options_.network));
        return false;
    };
    switch (a) {
        case reg::PERSISTENT_IP:
            return setPersistent(settings_.persistentIp, value);
        case reg::PERSISTENT_SUBNET:
            return setPersistent(settings_.persistentSubnet, value);
        case reg::PERSISTENT_GATEWAY:
            return setPersistent(settings_.persistentGateway, value);
        case reg::CAMERA_ID:
            if (value < 1 || value > 254) return GvcpStatus::InvalidParameter;
            return setPersistent(settings_.cameraId, value);
        case reg::MULTICAST_ENABLED:
            if ((options_.multicastSupport & kMultiCastConfigBit) == 0) return GvcpStatus::WriteProtect;
            if (value > 1) return GvcpStatus::InvalidParameter;
            return setPersistent(settings_.multicastEnabled, value == 1);
        case reg::MULTICAST_IP:
            if ((options_.multicastSupport & kMultiCastConfigBit) == 0) return GvcpStatus::WriteProtect;
            // Only group addresses: the camera must never stream to an arbitrary unicast host by mistake.
            if (!isMulticastGroup(value)) return GvcpStatus::InvalidParameter;
            return setPersistent(settings_.multicastIp, value);
        case reg::HEARTBEAT_TIMEOUT:
            if (value < reg::HEARTBEAT_MIN_MS) return GvcpStatus::InvalidParameter;
            heartbeatMs_ = value;
            return GvcpStatus::Success;
        case reg::GVCP_CONFIGURATION:
            gvcpConfig_ = value;
            return GvcpStatus::Success;
        case reg::SCP0:
            scp0_ = value & 0x000FFFFF;
            return GvcpStatus::Success;
        case reg::SCPS0:
            if ((value & reg::SCPS_SIZE_MASK) < 220)
                return GvcpStatus::InvalidParameter;  // up to 65535: loopback carries it
            // Both checks come before any change, so a refused size leaves scps0_ and a waiting
            // test packet as they were.
            if (!packetSizeFits(value & reg::SCPS_SIZE_MASK)) return GvcpStatus::InvalidParameter;
            // The fire bit is a command, not a setting: it asks for one test packet and reads back 0.
            scps0_ = value & (reg::SCPS_DO_NOT_FRAGMENT | reg::SCPS_SIZE_MASK);
            // Holds one request, the size to send, until takeTestPacket collects it; firing again
            // before that replaces the size.
            if ((value & reg::SCPS_FIRE_TEST_PACKET) != 0) testPacket_ = scps0_ & reg::SCPS_SIZE_MASK;
            return GvcpStatus::Success;
        case reg::SCPD0:
            scpd0_ = value;
            return GvcpStatus::Success;
        case reg::SENSOR_WIDTH:
        case reg::SENSOR_HEIGHT:
        case reg::OFFSET_X:
        case reg::OFFSET_Y:
        case reg::PIXEL_FORMAT:
            return writeImageFormatLocked(a, value);
        case reg::TL_PARAMS_LOCKED:
            if (value > 1) return GvcpStatus::InvalidParameter;
            tlParamsLocked_ = value == 1;
            return GvcpStatus::Success;
        case reg::FRAME_RATE:
            if (value < 1 || value > reg::FRAME_RATE_MAX) return GvcpStatus::InvalidParameter;
            fps_ = value;
            return GvcpStatus::Success;
        case reg::TIMESTAMP_CONTROL:
            if ((value & ~(reg::TIMESTAMP_RESET | reg::TIMESTAMP_LATCH)) != 0)
                return GvcpStatus::InvalidParameter;
            // Latch before reset: with both bits set the register keeps the time reached before
            // the clock goes back to 0. The other order would always latch 0.
            if ((value & reg::TIMESTAMP_LATCH) != 0) latchedTimestamp_ = timestampLocked(now);
            if ((value & reg::TIMESTAMP_RESET) != 0) epoch_ = now;
            return GvcpStatus::Success;
        case reg::SCDA0:
            if (!destinationServed(value)) return GvcpStatus::InvalidParameter;
            scda0_ = value;
            return GvcpStatus::Success;
        case reg::SCCFG0:
            sccfg0_ = value & 0x8;
            return GvcpStatus::Success;
        case reg::ACQUISITION_START:
            if (value != 1) return GvcpStatus::Success;
            // Settings from before the camera's network was what it is now (a persistent IP, --mtu).
            if (!packetSizeFits(scps0_ & reg::SCPS_SIZE_MASK) || !destinationServed(scda0_))
                return GvcpStatus::InvalidParameter;
            acquisition_ = true;
            return GvcpStatus::Success;
        case reg::ACQUISITION_STOP:
            if (value == 1) acquisition_ = false;
            return GvcpStatus::Success;
        case reg::FIRMWARE_APPLY:
            if (value != reg::FIRMWARE_APPLY_KEY) return GvcpStatus::InvalidParameter;
            return applyFirmwareLocked(now);
        default:
            break;
    }
    // The 16-byte name is written word by word: the stored name is spread over an array, four
    // bytes are replaced with the top byte of `value` first, and the result is cut at the first
    // NUL. Writing 0x43616D31 to the first word puts "Cam1" there.
    if (a >= reg::USER_NAME && a < reg::USER_NAME + 16) {
        std::array<std::uint8_t, 16> name{};
        std::copy(settings_.userName.begin(), settings_.userName.end(), name.begin());
        for (int i = 0; i < 4; ++i)
            name[a - reg::USER_NAME + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
        // Whatever follows the first NUL is lost, so the words of a longer name must arrive in
        // ascending order: with "ab" stored, writing "cdef" to the second word leaves "ab". A name
        // of 16 characters has no NUL and is kept whole.
        auto end = std::find(name.begin(), name.end(), std::uint8_t{0});
        return setPersistent(settings_.userName, std::string(name.begin(), end));
    }
    if (inRegion(a, 4, reg::FIRMWARE_REGION, reg::FIRMWARE_REGION_SIZE)) {
        protocol::ByteWriter w(std::span<std::uint8_t>(firmwareMemory_).subspan(a - reg::FIRMWARE_REGION, 4));
        w.u32(value);
        return GvcpStatus::Success;
    }
    std::uint32_t ignored = 0;
    // A word that can be read but has no write case is WriteProtect; one that can't be read
    // doesn't exist.
    return readWordLocked(a, ignored) ? GvcpStatus::WriteProtect : GvcpStatus::InvalidAddress;
}

// Changes one field of a copy, checks the whole format and only then replaces image_, so a refused
// write leaves the old format intact. Because each step must be valid, order matters to clients:
// on a 1280-pixel-wide sensor at full width, an OFFSET_X of 100 is refused until the width is down
// to 1180 or less.
GvcpStatus EmulatedCamera::writeImageFormatLocked(std::uint32_t a, std::uint32_t value) {
    // The stream's block layout follows from the format: it changes only between acquisitions.
    if (acquisition_ || tlParamsLocked_) return GvcpStatus::WriteProtect;
    ImageFormat next = image_;
    switch (a) {
        case reg::SENSOR_WIDTH:
            next.width = value;
            break;
        case reg::SENSOR_HEIGHT:
            next.height = value;
            break;
        case reg::OFFSET_X:
            next.offsetX = value;
            break;
        case reg::OFFSET_Y:
            next.offsetY = value;
            break;
        default:
            // The caller passes only the five format registers, so this case is PIXEL_FORMAT. An
            // unknown code is refused here because the whole-byte check below needs its bits per
            // pixel.
            if (!protocol::pixelFormatInfo(value)) return GvcpStatus::InvalidParameter;
            next.pixelFormat = value;
            break;
    }
    // The region lies on the sensor and is at least as large as the frame number needs (or the sensor).
    const auto fits = [](std::uint32_t offset, std::uint32_t size, std::uint32_t min, std::uint32_t sensor) {
        // Taking the smaller of `min` and `sensor` lets a sensor below the minimum still run at
        // full size. The 64-bit sum keeps a huge offset from wrapping to a small one.
        return size >= std::min(min, sensor) && std::uint64_t{offset} + size <= sensor;
    };
    if (!fits(next.offsetX, next.width, kMinDecodableWidth, options_.width) ||
        !fits(next.offsetY, next.height, kMinDecodableHeight, options_.height))
        return GvcpStatus::InvalidParameter;
    // A packed format's frame ends on a whole byte, as its payload must.
    if (std::uint64_t{next.width} * next.height * protocol::pixelFormatBits(next.pixelFormat) % 8 != 0)
        return GvcpStatus::InvalidParameter;
    image_ = next;
    return GvcpStatus::Success;
}

// Checks the uploaded image, saves its version and only then imitates a reboot. Until the save has
// worked nothing but the version in settings_ is touched, and that is put back on failure.
GvcpStatus EmulatedCamera::applyFirmwareLocked(Clock::time_point now) {
    auto version = protocol::checkFirmwareImage(firmwareMemory_);
    if (!version) return GvcpStatus::InvalidParameter;
    const std::uint32_t before = std::exchange(settings_.firmwareVersion, *version);
    if (!persistLocked()) {  // an upload the next power cycle would forget is not applied
        settings_.firmwareVersion = before;
        return GvcpStatus::Error;
    }
    std::fill(firmwareMemory_.begin(), firmwareMemory_.end(), 0);
    // The reboot drops control and the stream channel, like a power cycle.
    releaseControlLocked();
    // releaseControlLocked leaves these as they were, so the reboot puts them back to the start
    // values itself. A test packet still waiting is dropped, and the timestamp counts from `now`
    // again.
    scda0_ = 0;
    scps0_ = options_.packetSize & 0xFFFF;
    testPacket_.reset();
    heartbeatMs_ = options_.heartbeatMs;
    image_ = defaultImageFormat();
    fps_ = options_.fps;
    epoch_ = now;
    // rebooting() answers true until this time; with --upload-ms 0 it is over at once.
    rebootUntil_ = now + std::chrono::milliseconds(options_.uploadMs);
    return GvcpStatus::Success;
}

// Reads word by word through readWordLocked, so registers, strings, XML and firmware can be read
// in one block as long as no gap lies in the range. On InvalidAddress from the loop, the words
// before the gap are already in `out`.
GvcpStatus EmulatedCamera::readMemory(std::uint32_t address, std::span<std::uint8_t> out, const Peer &from,
                                      Clock::time_point now) {
    sys::MutexLock lock(mutex_);
    expireLocked(now);
    if (!mayReadLocked(from)) return GvcpStatus::AccessDenied;
    if (address % 4 != 0 || out.size() % 4 != 0) return GvcpStatus::BadAlignment;
    // The end may be exactly 4 GiB: 4 bytes at 0xFFFFFFFC pass this check, 8 don't. Without it the
    // 32-bit address in the loop would wrap to 0.
    if (std::uint64_t{address} + out.size() > 0x100000000ull) return GvcpStatus::InvalidAddress;
    protocol::ByteWriter w(out);
    for (std::size_t i = 0; i < out.size(); i += 4) {
        std::uint32_t v = 0;
        if (!readWordLocked(address + static_cast<std::uint32_t>(i), v)) return GvcpStatus::InvalidAddress;
        w.u32(v);
    }
    return GvcpStatus::Success;
}

GvcpStatus EmulatedCamera::writeMemory(std::uint32_t address, std::span<const std::uint8_t> data,
                                       const Peer &from, Clock::time_point now) {
    sys::MutexLock lock(mutex_);
    expireLocked(now);
    if (address % 4 != 0 || data.size() % 4 != 0) return GvcpStatus::BadAlignment;
    if (std::uint64_t{address} + data.size() > 0x100000000ull) return GvcpStatus::InvalidAddress;
    if (!isPrimaryLocked(from)) return GvcpStatus::AccessDenied;
    if (overlaps(address, data.size(), reg::FIRMWARE_REGION, reg::FIRMWARE_REGION_SIZE)) {
        // A block that only partly covers the firmware region is refused whole, so the copy below
        // stays inside firmwareMemory_.
        if (!inRegion(address, data.size(), reg::FIRMWARE_REGION, reg::FIRMWARE_REGION_SIZE))
            return GvcpStatus::InvalidAddress;
        std::copy(data.begin(), data.end(), firmwareMemory_.begin() + (address - reg::FIRMWARE_REGION));
        return GvcpStatus::Success;
    }
    // Elsewhere memory is registers: check every word first so a refused write changes nothing.
    protocol::ByteReader r(data);
    for (std::size_t i = 0; i < data.size(); i += 4) {
        std::uint32_t current = 0;
        if (!readWordLocked(address + static_cast<std::uint32_t>(i), current))
            return GvcpStatus::InvalidAddress;
    }
    for (std::size_t i = 0; i < data.size(); i += 4) {
        // Words are written in ascending order, which a user name longer than one word needs. The
        // first status that isn't Success ends the loop and is returned.
        auto status = writeWordLocked(address + static_cast<std::uint32_t>(i), r.u32(), from, now);
        if (status != GvcpStatus::Success) return status;
    }
    return GvcpStatus::Success;
}

// Builds the discovery payload from the same register map clients read. It takes no peer and
// checks no access, so the camera can be found while someone holds exclusive control.
std::array<std::uint8_t, protocol::DISCOVERY_PAYLOAD_SIZE> EmulatedCamera::discoveryImage() {
    sys::MutexLock lock(mutex_);
    std::array<std::uint8_t, protocol::DISCOVERY_PAYLOAD_SIZE> image{};
    protocol::ByteWriter w(image);
    for (std::uint32_t a = 0; a < image.size(); a += 4) {
        std::uint32_t v = 0;
        readWordLocked(a, v);
        w.u32(v);
    }
    return image;
}

// Reads, writes, noteCommand and expireControl call this before they rely on primary_. The
// comparison is strict: with 3000 ms, control still stands at exactly 3000 and is gone after it.
bool EmulatedCamera::expireLocked(Clock::time_point now) {
    if (primary_ && now - lastPrimaryCommand_ > std::chrono::milliseconds(heartbeatMs_)) {
        releaseControlLocked();
        return true;
    }
    return false;
}

void EmulatedCamera::noteCommand(const Peer &from, Clock::time_point now) {
    sys::MutexLock lock(mutex_);
    expireLocked(now);  // a primary that already fell silent does not get control back
    if (isPrimaryLocked(from)) lastPrimaryCommand_ = now;
}

// True only if this call ended the control; when a read or write noticed the silence first, the
// answer here is false.
bool EmulatedCamera::expireControl(Clock::time_point now) {
    sys::MutexLock lock(mutex_);
    return expireLocked(now);
}

bool EmulatedCamera::rebooting(Clock::time_point now) {
    sys::MutexLock lock(mutex_);
    // The end time itself counts as finished, and clearing it here also takes it out of
    // nextDeadline.
    if (rebootUntil_ && now >= *rebootUntil_) rebootUntil_.reset();
    return rebootUntil_.has_value();
}

std::optional<Clock::time_point> EmulatedCamera::nextDeadline() {
    sys::MutexLock lock(mutex_);
    std::optional<Clock::time_point> next;
    // The extra millisecond matches the strict comparison in expireLocked: a caller that wakes
    // exactly at the timeout would find control still held. With 3000 ms the deadline is 3001 ms
    // after the last command.
    if (primary_)
        next = lastPrimaryCommand_ + std::chrono::milliseconds(heartbeatMs_) + std::chrono::milliseconds(1);
    if (rebootUntil_ && (!next || *rebootUntil_ < *next)) next = rebootUntil_;
    return next;
}

// Takes all stream values under one lock, so they belong to the same moment. Acquisition counts as
// on only while a controller exists, and SCPS0 passes on just its low 16 bits, the size without
// the flags.
StreamSettings EmulatedCamera::streamSettings() {
    sys::MutexLock lock(mutex_);
    return StreamSettings{
        scp0_ & 0xFFFF, scda0_, scps0_ & 0xFFFF, scpd0_, acquisition_ && primary_.has_value(), image_, fps_};
}

std::uint64_t EmulatedCamera::timestamp(Clock::time_point now) {
    sys::MutexLock lock(mutex_);
    return timestampLocked(now);
}

// Hands out a pending request once and clears it in the same step, so one fire bit gives at most
// one test packet.
std::optional<std::uint32_t> EmulatedCamera::takeTestPacket() {
    sys::MutexLock lock(mutex_);
    return std::exchange(testPacket_, std::nullopt);
}

PersistentSettings EmulatedCamera::persistentSettings() {
    sys::MutexLock lock(mutex_);
    return settings_;
}

std::optional<Peer> EmulatedCamera::primary() {
    sys::MutexLock lock(mutex_);
    return primary_;
}

}  // namespace orvyn::emulator
