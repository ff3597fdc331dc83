/*
 * The camera library interface: operations, constants and records that the two programs call.
 * Any implementation of libOrvyn_api_64 that follows this header can stand in for ours.
 */
#ifndef ORVYN_API_H
#define ORVYN_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#if defined(ORVYN_API_BUILD)
#define ORVYN_API __declspec(dllexport)
#else
#define ORVYN_API __declspec(dllimport)
#endif
#else
#define ORVYN_API __attribute__((visibility("default")))
#endif

/* ---- Statuses: every operation returns one of these; 0 is success. ---- */
#define STATUS_SUCCESS 0
#define STATUS_INVALID_HANDLE 1           /* the handle names no open camera */
#define STATUS_NO_CAMERA 2                /* no camera (or virtual device) answers for that number */
#define STATUS_TIMEOUT 3                  /* the camera stopped answering during the call */
#define STATUS_ACCESS_DENIED 4            /* another program controls the camera */
#define STATUS_INVALID_PARAMETER 5        /* null pointer, wrong size, value out of range */
#define STATUS_OUT_OF_MEMORY 6            /* image memory could not be allocated */
#define STATUS_NOT_SUPPORTED 7            /* command, query or mode this library does not offer */
#define STATUS_CAMERA_ERROR 8             /* the camera refused the request or answered nonsense */
#define STATUS_ALREADY_EXISTS 9           /* a virtual device with that camera ID exists already */
#define STATUS_NOT_FOUND 10               /* no virtual device with that camera ID */
#define STATUS_PASSIVE_MODE_OFF 11        /* virtual devices need the passive multicast mode on */
#define STATUS_STATE_FILE_ERROR 12        /* a state file of the library cannot be read or written */
#define STATUS_NO_STREAM 13               /* a virtual device's group carries no stream */
#define STATUS_BUSY 14                    /* this program has that camera open already */
#define STATUS_STREAM_ELSEWHERE 15        /* the camera streams to another address than the group */
#define STATUS_FIRMWARE_UPLOAD_NEEDED 184 /* open again with OPEN_ALLOW_FIRMWARE_UPLOAD */
#define STATUS_FIRMWARE_UPLOAD_FAILED 185 /* the camera did not come back current after an upload */

/* ---- Camera numbers and open flags ---- */
#define SELECT_BY_DEVICE_ID 0x8000u         /* OR-ed into a device ID; a plain number is a camera ID */
#define OPEN_ALLOW_FIRMWARE_UPLOAD 0x10000u /* OR-ed into the handle word: upload firmware if needed */

/* ---- cameraQueryDuration ---- */
#define DURATION_FIRMWARE_UPLOAD 4 /* milliseconds a firmware upload takes */

/* ---- cameraSetColorMode ---- */
#define COLOR_MODE_RGB24 129 /* 3 bytes a pixel, R G B in memory order: every pixel format converted */
/* Our extensions. The camera's own pixel bytes as its stream carries them, unconverted: the layout of
 * FrameInfo.pixelFormat (PFNC; a 10/12/16-bit sample in 2 bytes little-endian, packed formats as one bit
 * stream). Memory needs that frame's bytes, else cameraCurrentBuffer answers STATUS_INVALID_PARAMETER. */
#define COLOR_MODE_CAMERA 256
/* Grey formats only (Mono8/10/12/16, Mono10p/12p): 2 bytes a pixel, little-endian, over the whole 16-bit
 * range (a sample shifted to the top, its high bits repeated below it). cameraSetColorMode answers
 * STATUS_NOT_SUPPORTED for a camera of another format, and cameraCurrentBuffer does for a frame of one. */
#define COLOR_MODE_MONO16 257

/* ---- cameraDeviceQuery ---- */
#define DEVICE_QUERY_GET_INFO 0x02010001u
#define DEVICE_QUERY_LIST 0x02010002u /* selector 0: every camera that answers discovery, a DeviceList */
/* selector 0: gives a camera that keeps no device ID of its own the one a DeviceIdAssignment names (kept
 * on this host). STATUS_ALREADY_EXISTS: another camera has it; STATUS_NOT_SUPPORTED: the camera keeps its
 * own; STATUS_NO_CAMERA: no camera of that MAC answers and this host knows none. */
#define DEVICE_QUERY_SET_DEVICE_ID 0x02010003u

/* ---- cameraMulticastControl: 0x10xx act on a camera (device ID + SELECT_BY_DEVICE_ID),
 *      0x20xx on the local system (selector 0). ---- */
#define MC_SET_MULTICAST_IP 0x1010u
#define MC_GET_MULTICAST_IP 0x1011u
#define MC_SET_MULTICAST_ENABLED 0x1012u
#define MC_GET_MULTICAST_ENABLED 0x1013u
#define MC_GET_MULTICAST_SUPPORT 0x1014u
#define MC_PASSIVE_INIT 0x2001u
#define MC_PASSIVE_DEINIT 0x2002u
#define MC_ADD_VIRTUAL_DEVICE 0x2003u
#define MC_REMOVE_VIRTUAL_DEVICE 0x2004u
#define MC_SET_PASSIVE_MODE 0x2007u
#define MC_GET_PASSIVE_MODE 0x2008u
#define MC_LIST_VIRTUAL_DEVICES 0x2009u /* a VirtualDeviceList */

/* ---- cameraFeatureQuery: a camera's features by the names of its GenICam description.
 *      TREE: no request; {"vendorName", "modelName", "categories": [...]}.
 *      GET: names, one a line; SET: NAME=VALUE lines (a command: NAME=); both [{"name", "value"}, ...]. */
#define FEATURE_QUERY_TREE 0x3001u
#define FEATURE_QUERY_GET 0x3002u
#define FEATURE_QUERY_SET 0x3003u

#define MULTICAST_SUPPORT_SEND 0x1u   /* bit 0 */
#define MULTICAST_SUPPORT_CONFIG 0x2u /* bit 1; both bits: multicast supported */

/* ---- Sensor information ---- */
#define SENSOR_ID_PASSIVE_MULTICAST 0x0F00u

/* Filled by cameraReadSensorInfo. 80 bytes. A real camera has sensorId 0x0001 (RGB area sensor). */
typedef struct SensorInfo {
    uint16_t sensorId;    /* 0: SENSOR_ID_PASSIVE_MULTICAST for a virtual device */
    char sensorName[32];  /* 2: NUL-terminated */
    uint16_t reserved0;   /* 34 */
    uint32_t maxWidth;    /* 36: pixels */
    uint32_t maxHeight;   /* 40: pixels */
    uint32_t pixelFormat; /* 44: PFNC code of the stream (0x02180014 RGB8) */
    uint8_t reserved[32]; /* 48 */
} SensorInfo;

/* Filled by cameraDeviceQuery(DEVICE_QUERY_GET_INFO). 640 bytes; addresses first octet first.
 * Our library writes the whole record: every named field below from the camera's discovery answer and
 * registers (persistentIp and persistentSubnet 0.0.0.0 when the camera has persistent IP off), the
 * reserved bytes 0. */
typedef struct DeviceInfo {
    uint32_t deviceId;           /* 0 */
    uint32_t cameraId;           /* 4 */
    uint8_t currentIp[4];        /* 8 */
    uint8_t mac[6];              /* 12 */
    uint16_t reserved0;          /* 18 */
    uint32_t firmwareVersion;    /* 20: major << 16 | minor */
    uint32_t flags;              /* 24: DEVICE_FLAG_* */
    uint32_t gvcpPort;           /* 28: UDP control port */
    uint8_t subnetMask[4];       /* 32 */
    uint8_t reserved1[12];       /* 36 */
    uint8_t persistentIp[4];     /* 48: 0.0.0.0 for none */
    uint8_t persistentSubnet[4]; /* 52 */
    char serialNumber[16];       /* 56: NUL-terminated strings from here on */
    char modelName[32];          /* 72 */
    char manufacturerName[32];   /* 104 */
    char deviceVersion[32];      /* 136 */
    char userName[16];           /* 168 */
    uint8_t reserved2[456];      /* 184 */
} DeviceInfo;

#define DEVICE_FLAG_FIRMWARE_OUTDATED 0x1u /* an open needs OPEN_ALLOW_FIRMWARE_UPLOAD */
#define DEVICE_FLAG_CONTROLLED 0x2u        /* some program controls the camera now */

/* Sent with MC_ADD_VIRTUAL_DEVICE / MC_REMOVE_VIRTUAL_DEVICE. 16 bytes. */
typedef struct VirtualDeviceConfig {
    uint8_t deviceIp[4];    /* 0: the real camera's address */
    uint8_t multicastIp[4]; /* 4: its multicast group, 224..239 */
    int32_t cameraId;       /* 8: 1..254, the number the virtual device opens under */
    int32_t errorHandling;  /* 12: ERROR_HANDLING_* */
} VirtualDeviceConfig;

/* Sent with DEVICE_QUERY_SET_DEVICE_ID. 12 bytes. */
typedef struct DeviceIdAssignment {
    uint8_t mac[6];    /* 0: the camera's MAC address */
    uint16_t reserved; /* 6: 0 */
    uint32_t deviceId; /* 8: 1..0x7FFF */
} DeviceIdAssignment;

/* Filled by cameraDeviceQuery(0, DEVICE_QUERY_LIST). `count` is the number of cameras that answered;
 * the first min(count, DEVICE_LIST_CAPACITY) of them are written, ordered by device ID. */
#define DEVICE_LIST_CAPACITY 64
typedef struct DeviceList {
    uint32_t count;                           /* 0 */
    uint32_t reserved;                        /* 4 */
    DeviceInfo devices[DEVICE_LIST_CAPACITY]; /* 8 */
} DeviceList;

/* Filled by cameraMulticastControl(0, MC_LIST_VIRTUAL_DEVICES): the local system's virtual devices,
 * ordered by camera ID. Camera IDs run 1..254, so every device fits. */
#define VIRTUAL_DEVICE_LIST_CAPACITY 254
typedef struct VirtualDeviceList {
    uint32_t count;                                            /* 0 */
    uint32_t reserved;                                         /* 4 */
    VirtualDeviceConfig devices[VIRTUAL_DEVICE_LIST_CAPACITY]; /* 8 */
} VirtualDeviceList;

#define ERROR_HANDLING_REFUSE_INCOMPLETE 1 /* only complete frames */
#define ERROR_HANDLING_IGNORE_ERRORS 2     /* every frame when it ends, holes zero-filled */
#define ERROR_HANDLING_MERGE_ON_COMPLETE 3 /* merge image, released once every place is new */
#define ERROR_HANDLING_MERGE_ON_NEW 4      /* merge image, released at every new block */

/* Stream counters of one open camera, read with cameraGetStreamStats. */
typedef struct StreamStats {
    uint64_t framesComplete;   /* blocks whose image data all arrived (after resends; leader and trailer carry
                                  none) */
    uint64_t framesIncomplete; /* blocks delivered or dropped with holes */
    uint64_t framesDropped;    /* blocks not delivered */
    uint64_t framesDelivered;  /* frames handed to cameraCurrentBuffer */
    uint64_t packetsReceived;
    uint64_t packetsLost;   /* never arrived, not even resent */
    uint64_t packetsResent; /* arrived after a resend request */
    uint64_t packetsBad;    /* failed a check and were dropped */
} StreamStats;

/* The frame the newest cameraCurrentBuffer returned, read with cameraGetFrameInfo. 64 bytes. */
typedef struct FrameInfo {
    uint64_t blockId;        /* 0: the GVSP block id the frame came in */
    uint64_t timestamp;      /* 8: the block leader's camera timestamp in ticks; 0 when its leader was lost */
    uint64_t tickFrequency;  /* 16: camera ticks per second; 0 when the camera does not say */
    uint64_t sequence;       /* 24: 1 for the first frame this open delivered, +1 each after; 0: none yet */
    uint32_t complete;       /* 32: 1 when every payload packet of the block arrived */
    uint32_t missingPackets; /* 36: payload packets that never came (zero-filled or merged) */
    uint32_t frameRate;      /* 40: the camera's frames per second; 0 when the camera does not say */
    uint32_t width;          /* 44: the frame's size in pixels (height at 56); a virtual device's stream
                              * may change it */
    uint64_t newestSequence; /* 48: the sequence of the newest finished frame the library holds now,
                              * which the next cameraCurrentBuffer copies when it differs from
                              * `sequence`; 0 before the first or when not live */
    uint32_t height;         /* 56 */
    uint32_t pixelFormat;    /* 60: the frame's PFNC pixel format as the camera sent it */
} FrameInfo;

#if defined(__cplusplus)
#define ORVYN_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define ORVYN_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

ORVYN_STATIC_ASSERT(sizeof(SensorInfo) == 80, "SensorInfo is 80 bytes");
ORVYN_STATIC_ASSERT(offsetof(SensorInfo, sensorId) == 0, "sensorId at 0");
ORVYN_STATIC_ASSERT(offsetof(SensorInfo, maxWidth) == 36, "maxWidth at 36");
ORVYN_STATIC_ASSERT(offsetof(SensorInfo, maxHeight) == 40, "maxHeight at 40");
ORVYN_STATIC_ASSERT(sizeof(DeviceInfo) == 640, "DeviceInfo is 640 bytes");
ORVYN_STATIC_ASSERT(offsetof(DeviceInfo, persistentIp) == 48, "persistentIp at 48");
ORVYN_STATIC_ASSERT(sizeof(VirtualDeviceConfig) == 16, "VirtualDeviceConfig is 16 bytes");
ORVYN_STATIC_ASSERT(offsetof(VirtualDeviceConfig, deviceIp) == 0, "deviceIp at 0");
ORVYN_STATIC_ASSERT(offsetof(VirtualDeviceConfig, multicastIp) == 4, "multicastIp at 4");
ORVYN_STATIC_ASSERT(offsetof(VirtualDeviceConfig, cameraId) == 8, "cameraId at 8");
ORVYN_STATIC_ASSERT(offsetof(VirtualDeviceConfig, errorHandling) == 12, "errorHandling at 12");
ORVYN_STATIC_ASSERT(sizeof(FrameInfo) == 64, "FrameInfo is 64 bytes");
ORVYN_STATIC_ASSERT(offsetof(FrameInfo, complete) == 32, "complete at 32");
ORVYN_STATIC_ASSERT(offsetof(FrameInfo, newestSequence) == 48, "newestSequence at 48");
ORVYN_STATIC_ASSERT(offsetof(FrameInfo, pixelFormat) == 60, "pixelFormat at 60");
ORVYN_STATIC_ASSERT(sizeof(DeviceIdAssignment) == 12, "DeviceIdAssignment is 12 bytes");
ORVYN_STATIC_ASSERT(offsetof(DeviceIdAssignment, deviceId) == 8, "deviceId at 8");
ORVYN_STATIC_ASSERT(sizeof(DeviceList) == 8 + 64 * 640, "DeviceList is 40968 bytes");
ORVYN_STATIC_ASSERT(offsetof(DeviceList, devices) == 8, "devices at 8");
ORVYN_STATIC_ASSERT(sizeof(VirtualDeviceList) == 8 + 254 * 16, "VirtualDeviceList is 4072 bytes");
ORVYN_STATIC_ASSERT(offsetof(VirtualDeviceList, devices) == 8, "devices at 8");

/* ---- Operations ---- */

/* in: *handle = camera ID, or device ID | SELECT_BY_DEVICE_ID, optionally | OPEN_ALLOW_FIRMWARE_UPLOAD;
 * out: the handle. After STATUS_FIRMWARE_UPLOAD_NEEDED *handle still names the camera. `reserved`: null. */
ORVYN_API int cameraOpen(uint32_t *handle, void *reserved);
/* `handle` may also be the word cameraOpen left after STATUS_FIRMWARE_UPLOAD_NEEDED. */
ORVYN_API int cameraQueryDuration(uint32_t handle, int what, int *milliseconds);
ORVYN_API int cameraReadSensorInfo(uint32_t handle, SensorInfo *info);
/* bitsPerPixel 8, 16, 24 or 32. Rows of image memory lie width * bitsPerPixel / 8 bytes apart, with no
 * padding; the colour mode decides how many bytes of it a frame takes. */
ORVYN_API int cameraAllocateBuffer(uint32_t handle, int width, int height, int bitsPerPixel, char **memory,
                                   int *memoryId);
ORVYN_API int cameraActivateBuffer(uint32_t handle, char *memory, int memoryId);
ORVYN_API int cameraReleaseBuffer(uint32_t handle, char *memory, int memoryId);
ORVYN_API int cameraSetColorMode(uint32_t handle, int mode);
ORVYN_API int cameraStartLive(uint32_t handle, int wait);
ORVYN_API int cameraStopLive(uint32_t handle, int wait);
/* Copies the newest finished frame into the activated memory and returns that memory in *memory;
 * null until the first frame. */
ORVYN_API int cameraCurrentBuffer(uint32_t handle, char **memory);
ORVYN_API int cameraClose(uint32_t handle);
ORVYN_API int cameraDeviceQuery(uint32_t selector, uint32_t query, void *data, uint32_t size);
ORVYN_API int cameraMulticastControl(uint32_t selector, uint32_t command, void *parameter, uint32_t size);
/* Counters of an open camera's stream; `size` is sizeof(StreamStats). */
ORVYN_API int cameraGetStreamStats(uint32_t handle, StreamStats *stats, uint32_t size);
/* Describes the frame the newest cameraCurrentBuffer of `handle` returned; `size` is sizeof(FrameInfo).
 * Successive calls that return the same frame give the same sequence, so a caller that polls can tell
 * a new frame from the one it has; newestSequence tells it before it copies (a caller that moves to
 * fresh memory copies nothing until a frame newer than the one it has came). */
ORVYN_API int cameraGetFrameInfo(uint32_t handle, FrameInfo *info, uint32_t size);
/* Reads or writes features of camera `selector` (device ID | SELECT_BY_DEVICE_ID, or a camera ID) by the
 * names its GenICam description gives them (SFNC: Width, PixelFormat, ...), values as text as a user types
 * them. A camera this program has open is reached through that connection; any other is read without
 * control and, for FEATURE_QUERY_SET, written under control taken for the call and freed after it.
 * The answer is JSON text, NUL-terminated, in `answer` of `size` bytes; `*needed` (may be null) gets the
 * bytes it takes, and a call whose `size` was too small fails with STATUS_INVALID_PARAMETER and may be
 * repeated with more. Each entry of a GET or SET answer is {"name", "value"} or, for one refused,
 * {"name", "reason", "error"} (unknown, not available, locked, out of range, a bad value); the call still
 * succeeds. SET checks every name first and writes nothing when one is refused; it then writes them in
 * order, reads each back and stops at the first refused. When the camera's description cannot be read
 * the answer is {"error"} beside the status. A virtual device has no features here: STATUS_NOT_SUPPORTED. */
ORVYN_API int cameraFeatureQuery(uint32_t selector, uint32_t query, const char *request, char *answer,
                                 uint32_t size, uint32_t *needed);

#ifdef __cplusplus
}
#endif

#endif /* ORVYN_API_H */
