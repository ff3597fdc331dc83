// The camera's register map: GigE Vision bootstrap registers and our manufacturer-specific table from
// 0xA000 up. The emulated camera serves exactly these; the camera library reads the bootstrap registers
// and reaches ours only through the features the camera's GenICam description names.
#pragma once

#include <cstdint>

namespace orvyn::protocol::reg {

// ---- Bootstrap registers (GigE Vision), all 32-bit big-endian; strings are byte arrays. ----
inline constexpr std::uint32_t VERSION = 0x0000;            // major << 16 | minor
inline constexpr std::uint32_t DEVICE_MODE = 0x0004;        // 0x80000001: big-endian, transmitter, UTF-8
inline constexpr std::uint32_t MAC_HIGH = 0x0008;           // low 16 bits = MAC[0..1]
inline constexpr std::uint32_t MAC_LOW = 0x000C;            // MAC[2..5]
inline constexpr std::uint32_t NIC_CAPABILITY = 0x0010;     // IP_CONFIG_* bits supported
inline constexpr std::uint32_t NIC_CONFIGURATION = 0x0014;  // IP_CONFIG_* bits enabled
inline constexpr std::uint32_t CURRENT_IP = 0x0024;
inline constexpr std::uint32_t CURRENT_SUBNET = 0x0034;
inline constexpr std::uint32_t CURRENT_GATEWAY = 0x0044;
inline constexpr std::uint32_t MANUFACTURER_NAME = 0x0048;  // 32 bytes
inline constexpr std::uint32_t MODEL_NAME = 0x0068;         // 32 bytes
inline constexpr std::uint32_t DEVICE_VERSION = 0x0088;     // 32 bytes
inline constexpr std::uint32_t MANUFACTURER_INFO = 0x00A8;  // 48 bytes
inline constexpr std::uint32_t SERIAL_NUMBER = 0x00D8;      // 16 bytes
inline constexpr std::uint32_t USER_NAME = 0x00E8;          // 16 bytes
inline constexpr std::uint32_t FIRST_URL = 0x0200;          // 512 bytes
inline constexpr std::uint32_t SECOND_URL = 0x0400;         // 512 bytes
inline constexpr std::uint32_t NUM_INTERFACES = 0x0600;
inline constexpr std::uint32_t PERSISTENT_IP = 0x064C;
inline constexpr std::uint32_t PERSISTENT_SUBNET = 0x065C;
inline constexpr std::uint32_t PERSISTENT_GATEWAY = 0x066C;
inline constexpr std::uint32_t LINK_SPEED = 0x0670;  // Mb/s
inline constexpr std::uint32_t NUM_MESSAGE_CHANNELS = 0x0900;
inline constexpr std::uint32_t NUM_STREAM_CHANNELS = 0x0904;
inline constexpr std::uint32_t GVSP_CAPABILITY = 0x092C;
inline constexpr std::uint32_t MESSAGE_CAPABILITY = 0x0930;
inline constexpr std::uint32_t GVCP_CAPABILITY = 0x0934;
inline constexpr std::uint32_t HEARTBEAT_TIMEOUT = 0x0938;  // ms
inline constexpr std::uint32_t TICK_FREQUENCY_HIGH = 0x093C;
inline constexpr std::uint32_t TICK_FREQUENCY_LOW = 0x0940;
inline constexpr std::uint32_t TIMESTAMP_CONTROL = 0x0944;     // W: TIMESTAMP_RESET, TIMESTAMP_LATCH
inline constexpr std::uint32_t TIMESTAMP_VALUE_HIGH = 0x0948;  // R: the clock as the last latch took it
inline constexpr std::uint32_t TIMESTAMP_VALUE_LOW = 0x094C;
inline constexpr std::uint32_t GVCP_CONFIGURATION = 0x0954;
inline constexpr std::uint32_t PENDING_TIMEOUT = 0x0958;  // ms
inline constexpr std::uint32_t CCP = 0x0A00;              // control channel privilege
inline constexpr std::uint32_t PRIMARY_PORT = 0x0A04;
inline constexpr std::uint32_t PRIMARY_IP = 0x0A14;

// Stream channel 0. SCP0 low 16 bits: host port (0 closes); SCPS0 low 16 bits: packet size in bytes
// including IP, UDP and GVSP headers; SCDA0: destination IPv4 (unicast or multicast).
inline constexpr std::uint32_t SCP0 = 0x0D00;
inline constexpr std::uint32_t SCPS0 = 0x0D04;
inline constexpr std::uint32_t SCPD0 = 0x0D08;
inline constexpr std::uint32_t SCDA0 = 0x0D18;
inline constexpr std::uint32_t SCSP0 = 0x0D1C;
inline constexpr std::uint32_t SCC0 = 0x0D20;
inline constexpr std::uint32_t SCCFG0 = 0x0D24;

// ---- Manufacturer-specific registers ----
inline constexpr std::uint32_t DEVICE_ID = 0xA000;           // R: the number programs open the camera by
inline constexpr std::uint32_t CAMERA_ID = 0xA004;           // RW, persistent: 1..254
inline constexpr std::uint32_t MULTICAST_SUPPORT = 0xA008;   // R: MULTICAST_SUPPORT_* bits
inline constexpr std::uint32_t MULTICAST_ENABLED = 0xA00C;   // RW, persistent: 0 off, 1 on
inline constexpr std::uint32_t MULTICAST_IP = 0xA010;        // RW, persistent: group 224..239.x.x.x
inline constexpr std::uint32_t FIRMWARE_VERSION = 0xA014;    // R: major << 16 | minor
inline constexpr std::uint32_t FIRMWARE_STATE = 0xA018;      // R: FIRMWARE_STATE_*
inline constexpr std::uint32_t FIRMWARE_UPLOAD_MS = 0xA01C;  // R: how long the reboot after an upload takes
inline constexpr std::uint32_t FIRMWARE_APPLY = 0xA020;  // W: FIRMWARE_APPLY_KEY checks the image and reboots
// The image streamed: a region of the sensor (Width, Height, OffsetX, OffsetY, PixelFormat), writable
// while neither acquisition nor TL_PARAMS_LOCKED locks it.
inline constexpr std::uint32_t SENSOR_WIDTH = 0xA030;        // RW: pixels per line of the image
inline constexpr std::uint32_t SENSOR_HEIGHT = 0xA034;       // RW: lines of the image
inline constexpr std::uint32_t PIXEL_FORMAT = 0xA038;        // RW: PFNC code (pixel_format.h)
inline constexpr std::uint32_t PAYLOAD_SIZE = 0xA03C;        // R: bytes of one frame
inline constexpr std::uint32_t ACQUISITION_START = 0xA040;   // W: 1 starts streaming (needs SCP0 and SCDA0)
inline constexpr std::uint32_t ACQUISITION_STOP = 0xA044;    // W: 1 stops streaming
inline constexpr std::uint32_t ACQUISITION_STATUS = 0xA048;  // R: 1 while streaming
inline constexpr std::uint32_t FRAME_RATE = 0xA04C;          // RW: frames per second, 1..FRAME_RATE_MAX
inline constexpr std::uint32_t OFFSET_X = 0xA050;            // RW: first column of the image on the sensor
inline constexpr std::uint32_t OFFSET_Y = 0xA054;            // RW: first line
inline constexpr std::uint32_t SENSOR_MAX_WIDTH = 0xA058;    // R: pixels of the whole sensor
inline constexpr std::uint32_t SENSOR_MAX_HEIGHT = 0xA05C;   // R
inline constexpr std::uint32_t TL_PARAMS_LOCKED = 0xA060;    // RW: 1 locks the image format

// Firmware image memory: WRITEMEM the image here (with control), then write FIRMWARE_APPLY.
inline constexpr std::uint32_t FIRMWARE_REGION = 0x00100000;
inline constexpr std::uint32_t FIRMWARE_REGION_SIZE = 0x10000;

// GenICam description served read-only at this address (FIRST_URL names it).
inline constexpr std::uint32_t XML_REGION = 0x00010000;

// ---- Values ----
// SCPS0: the size in the low 16 bits; writing the fire bit asks for one test packet of that size.
inline constexpr std::uint32_t SCPS_FIRE_TEST_PACKET = 0x80000000;
inline constexpr std::uint32_t SCPS_DO_NOT_FRAGMENT = 0x40000000;
inline constexpr std::uint32_t SCPS_SIZE_MASK = 0x0000FFFF;

inline constexpr std::uint32_t TIMESTAMP_RESET = 0x1;
inline constexpr std::uint32_t TIMESTAMP_LATCH = 0x2;

inline constexpr std::uint32_t FRAME_RATE_MAX = 1000;

inline constexpr std::uint32_t CCP_EXCLUSIVE = 0x1;
inline constexpr std::uint32_t CCP_CONTROL = 0x2;
inline constexpr std::uint32_t CCP_SWITCHOVER = 0x4;

inline constexpr std::uint32_t IP_CONFIG_PERSISTENT = 0x1;
inline constexpr std::uint32_t IP_CONFIG_DHCP = 0x2;
inline constexpr std::uint32_t IP_CONFIG_LLA = 0x4;

inline constexpr std::uint32_t FIRMWARE_STATE_CURRENT = 0;
inline constexpr std::uint32_t FIRMWARE_STATE_UPLOAD_NEEDED = 1;
inline constexpr std::uint32_t FIRMWARE_APPLY_KEY = 0x4150504C;  // "APPL"

inline constexpr std::uint32_t HEARTBEAT_MIN_MS = 500;
inline constexpr std::uint32_t HEARTBEAT_DEFAULT_MS = 3000;

// GVCP capability bits the camera reports: concatenation, WRITEMEM, PACKETRESEND, serial number,
// user-defined name, CCP application port/IP.
inline constexpr std::uint32_t GVCP_CAP_CONCATENATION = 0x00000001;
inline constexpr std::uint32_t GVCP_CAP_WRITEMEM = 0x00000002;
inline constexpr std::uint32_t GVCP_CAP_PACKETRESEND = 0x00000004;
inline constexpr std::uint32_t GVCP_CAP_CCP_APP_PORT_IP = 0x08000000;
inline constexpr std::uint32_t GVCP_CAP_SERIAL_NUMBER = 0x40000000;
inline constexpr std::uint32_t GVCP_CAP_USER_NAME = 0x80000000;

}  // namespace orvyn::protocol::reg
