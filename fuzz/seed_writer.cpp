// Writes the seed corpora of the fuzz targets from the real encoders: sound traffic and sound state
// files, plus a few typical faults, one file per seed under <out>/<target>/.
// Usage: orvyn-fuzz-seeds OUT_DIR
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "emulator/persistent_state.h"
#include "fuzz_records.h"
#include "lib/passive_registry.h"
#include "protocol/gvcp.h"
#include "protocol/gvcp_discovery.h"
#include "protocol/gvcp_firmware.h"
#include "protocol/gvsp.h"
#include "protocol/registers.h"

using namespace orvyn;
using namespace orvyn::protocol;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

namespace {

// Set once by main before any seed function runs; save and the two temporary paths build on it, so
// nothing here may run earlier.
fs::path gOut;

// The stream is a temporary that closes at the end of its statement, so the file is complete when
// save returns. A second run replaces seeds of the same name and leaves other files in the folder
// alone.
void save(const std::string &target, const std::string &name, const Bytes &bytes) {
    const fs::path dir = gOut / target;
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
// Takes the characters without a terminating zero, so a state file seed ends exactly where its
// text does.
void save(const std::string &target, const std::string &name, const std::string &text) {
    save(target, name, Bytes(text.begin(), text.end()));
}

// Hands the encoder a buffer with room to spare and cuts it to the length the encoder returns, so
// no zero padding ends up in the seed. The callers use a generic lambda because the span type is
// fixed only here.
template <class Encode>
Bytes encoded(Encode &&encode) {
    Bytes buf(GVCP_MAX_DATAGRAM + 64);
    buf.resize(encode(std::span<std::uint8_t>(buf)));
    return buf;
}

// ---- GVCP commands: sessions a program has with the camera ----
Bytes readReg(std::uint16_t id, std::vector<std::uint32_t> addresses) {
    return encoded([&](auto out) { return encodeReadRegCmd(id, addresses, out); });
}
Bytes writeReg(std::uint16_t id, std::vector<RegisterWrite> writes) {
    return encoded([&](auto out) { return encodeWriteRegCmd(id, writes, out); });
}
Bytes readMem(std::uint16_t id, std::uint32_t address, std::uint16_t count) {
    return encoded([&](auto out) { return encodeReadMemCmd(id, address, count, out); });
}
Bytes writeMem(std::uint16_t id, std::uint32_t address, const Bytes &data) {
    return encoded([&](auto out) { return encodeWriteMemCmd(id, address, data, out); });
}

// Each block below is one session, written as records in the order the camera would receive them.
// The order matters: a program has to take control through CCP before its setting writes can
// succeed.
void commandSeeds() {
    using fuzz::RecordWriter;
    const auto discovery = encoded([](auto out) { return encodeDiscoveryCmd(0xFFFF, out); });
    {
        RecordWriter w;
        w.record(4, 0, discovery);  // via broadcast
        w.record(0, 1, discovery);
        w.record(0, 1,
                 readReg(1, {reg::VERSION, reg::DEVICE_MODE, reg::DEVICE_ID, reg::CAMERA_ID,
                             reg::MULTICAST_SUPPORT, reg::FIRMWARE_STATE, reg::CCP}));
        w.record(0, 1, readMem(2, reg::MANUFACTURER_NAME, 32));
        w.record(0, 1, readMem(3, reg::FIRST_URL, 64));
        w.record(0, 1, readMem(4, reg::XML_REGION, 512));
        save("gvcp_command", "discover_and_read", w.bytes());
    }
    {
        RecordWriter w;
        w.record(0, 0, writeReg(10, {{reg::CCP, reg::CCP_CONTROL}}));
        w.record(0, 1, writeReg(11, {{reg::HEARTBEAT_TIMEOUT, 1000}}));
        w.record(0, 1, writeReg(12, {{reg::MULTICAST_IP, 0xE1020304}, {reg::MULTICAST_ENABLED, 1}}));
        w.record(0, 1, writeReg(13, {{reg::CAMERA_ID, 42}}));
        w.record(0, 1, writeReg(14, {{reg::USER_NAME, 0x6C656674}, {reg::USER_NAME + 4, 0}}));
        w.record(1, 1, writeReg(15, {{reg::CAMERA_ID, 43}}));  // another program: refused
        w.record(1, 1, readReg(16, {reg::CAMERA_ID, reg::PRIMARY_IP, reg::PRIMARY_PORT}));
        // Same id and same write as the first CAMERA_ID record, so the two datagrams are identical
        // byte for byte. A new id would make this a fresh command instead of a retry.
        w.record(0, 1, writeReg(13, {{reg::CAMERA_ID, 42}}));  // a retry gets the same ack
        // Control is given up here so that the other program can take it in the next record; while
        // it was held, that program's write was refused.
        w.record(0, 1, writeReg(17, {{reg::CCP, 0}}));
        w.record(1, 1, writeReg(18, {{reg::CCP, reg::CCP_CONTROL | reg::CCP_EXCLUSIVE}}));
        w.record(0, 1, readReg(19, {reg::CCP}));  // denied under exclusive control
        save("gvcp_command", "control_and_settings", w.bytes());
    }
    {
        RecordWriter w;
        w.record(0, 0, writeReg(20, {{reg::CCP, reg::CCP_CONTROL}}));
        // Packet size, destination and port are set before acquisition starts, so the stream has
        // somewhere to go from its first packet.
        w.record(0, 1, writeReg(21, {{reg::SCPS0, 1400}, {reg::SCDA0, 0x7F000001}, {reg::SCP0, 50000}}));
        w.record(0, 1, writeReg(22, {{reg::ACQUISITION_START, 1}}));
        PacketResendRequest resend;
        resend.blockId = 3;
        resend.firstPacketId = 2;
        resend.lastPacketId = 5;
        w.record(0, 1, encoded([&](auto out) { return encodePacketResend(resend, out); }));
        resend.extendedIds = true;
        // 0x100000003 is 2^32 + 3, too large for a 32-bit field, so it exercises the upper half of
        // an extended block id. The packet range stays 2 to 5.
        resend.blockId = 0x100000003ull;
        w.record(2, 1, encoded([&](auto out) { return encodePacketResend(resend, out); }));
        w.record(8, 2000, readReg(23, {reg::ACQUISITION_STATUS}));  // heartbeat ran out meanwhile
        w.record(0, 1, writeReg(24, {{reg::ACQUISITION_STOP, 1}}));
        save("gvcp_command", "stream_and_heartbeat", w.bytes());
    }
    {
        RecordWriter w;
        w.record(0, 0, writeReg(30, {{reg::CCP, reg::CCP_CONTROL}}));
        const auto image = buildFirmwareImage(FIRMWARE_VERSION_CURRENT, 120);
        w.record(0, 1, writeMem(31, reg::FIRMWARE_REGION, image));
        w.record(0, 1, readMem(32, reg::FIRMWARE_REGION, 16));
        w.record(0, 1, writeReg(33, {{reg::FIRMWARE_APPLY, reg::FIRMWARE_APPLY_KEY}}));
        w.record(0, 50, discovery);   // rebooting: no answer
        // Advances are relative to the record before: this one comes 400 after the unanswered
        // discovery, 450 after the apply.
        w.record(0, 400, discovery);  // back
        w.record(0, 1, readReg(34, {reg::FIRMWARE_VERSION, reg::FIRMWARE_STATE}));
        save("gvcp_command", "firmware_upload", w.bytes());
    }
    {
        RecordWriter w;
        // These datagrams are spelled out by hand because the encoders are meant for well-formed
        // commands. Each spoils one thing and keeps the rest plausible, so that parsing gets as
        // far as the fault.
        w.record(0, 0, Bytes{0x42, 0x01, 0x00, 0x98, 0, 0, 0x12, 0x34});                    // unknown command
        w.record(0, 0, Bytes{0x42, 0x01, 0x00, 0x84, 0, 8, 0, 7, 0, 0, 0, 0, 0, 0, 0, 6});  // unaligned
        w.record(0, 0, Bytes{0x41, 0x01, 0x00, 0x80, 0, 4, 0, 7, 0, 0, 0, 0});              // bad key
        // The length field says 8, but only 4 bytes follow the 8-byte header.
        w.record(0, 0, Bytes{0x42, 0x01, 0x00, 0x80, 0, 8, 0, 7, 0, 0, 0, 0});              // length beyond
        w.record(0, 0, Bytes{0x42, 0x01, 0x00, 0x82, 0, 0, 0, 8});                          // empty WRITEREG
        // Well formed, so the normal encoder builds it; the fault is in the range. 0xFFFFFFFC + 8
        // is 0x100000004, which no longer fits in 32 bits and would wrap to 4.
        w.record(0, 0, readMem(40, 0xFFFFFFFC, 8));
        save("gvcp_command", "malformed", w.bytes());
    }
}

// ---- GVCP acks, each after the request prefix the ack target reads ----
Bytes ackInput(std::uint8_t readRegCount, std::uint16_t memCount, std::uint32_t memAddress,
               std::uint16_t reqId, const Bytes &ack) {
    // The prefix is 9 bytes, high byte first: count (1), memory count (2), address (4), request id
    // (2). The ack follows without a length and runs to the end of the input. The register count
    // is stored less one, so 4 is written as 3, and callers must pass at least 1 because 0 would
    // become 255.
    fuzz::RecordWriter w;
    w.byte(static_cast<std::uint8_t>(readRegCount - 1));
    w.u16(memCount);
    w.u32(memAddress);
    w.u16(reqId);
    Bytes out = w.bytes();
    out.insert(out.end(), ack.begin(), ack.end());
    return out;
}

void ackSeeds() {
    DiscoveryInfo info;
    info.mac = {0x02, 0, 0, 0, 0x03, 0xE9};
    info.currentIp = 0x7F000001;
    info.subnetMask = 0xFF000000;
    info.manufacturerName = "Orvyn";
    info.modelName = "orvyn-camera";
    info.deviceVersion = "firmware 2.3";
    info.serialNumber = "1001";
    info.userName = "left";
    std::array<std::uint8_t, DISCOVERY_PAYLOAD_SIZE> image{};
    encodeDiscoveryInfo(info, image);
    // The request id in the prefix and the one in the ack are both 0xFFFF. The other seeds pair
    // their ids in the same way, so an ack is not turned away merely for answering another
    // request.
    save(
        "gvcp_ack", "discovery",
        ackInput(1, 0, 0, 0xFFFF, encoded([&](auto out) { return encodeDiscoveryAck(0xFFFF, image, out); })));
    // Four values, to match the register count of 4 given in the prefix.
    const std::vector<std::uint32_t> values{0x00020000, 0x80000001, 1001, 1};
    save("gvcp_ack", "readreg",
         ackInput(4, 0, 0, 5, encoded([&](auto out) { return encodeReadRegAck(5, values, out); })));
    save("gvcp_ack", "writereg", ackInput(1, 0, 0, 6, encoded([&](auto out) {
                                              return encodeWriteRegAck(6, GvcpStatus::Success, 2, out);
                                          })));
    save("gvcp_ack", "writereg_refused",
         ackInput(1, 0, 0, 6,
                  encoded([&](auto out) { return encodeWriteRegAck(6, GvcpStatus::AccessDenied, 0, out); })));
    // Five letters and eleven zeros make 16 bytes, the memory count given in the prefix.
    const Bytes text{'O', 'r', 'v', 'y', 'n', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    save("gvcp_ack", "readmem", ackInput(1, 16, reg::MANUFACTURER_NAME, 7, encoded([&](auto out) {
                                             return encodeReadMemAck(7, reg::MANUFACTURER_NAME, text, out);
                                         })));
    save("gvcp_ack", "writemem", ackInput(1, 0, 0, 8, encoded([&](auto out) {
                                              return encodeWriteMemAck(8, GvcpStatus::Success, 512, out);
                                          })));
    // A refused memory read: the ack code is the one belonging to READMEM, but neither address nor
    // data follows the header.
    save("gvcp_ack", "error_header_only",
         ackInput(1, 0, 0, 9, encoded([&](auto out) {
                      return encodeAckHeaderOnly(9,
                                                 ackCodeFor(static_cast<std::uint16_t>(GvcpCode::ReadMemCmd)),
                                                 GvcpStatus::InvalidAddress, out);
                  })));
    // Written out byte by byte; the id field holds 10 like the prefix, and the length of 4 covers
    // the bytes after the header.
    save("gvcp_ack", "pending", ackInput(1, 0, 0, 10, Bytes{0, 0, 0, 0x89, 0, 4, 0, 10, 0, 0, 0x01, 0xF4}));
}

// ---- GVSP traffic for a 16 x 10 RGB8 frame, 100 data bytes a packet ----
struct Stream {
    bool extendedIds = false;
    // The frame has 16 x 10 x 3 = 480 bytes, so 100 a packet gives payload packets 1 to 5, the
    // last with 80 bytes, between leader 0 and trailer 6. The header size follows the id form,
    // which keeps the data at 100 bytes in both. The sizes must agree with those the assembler
    // target configures.
    GvspLayout layout() const {
        const std::uint32_t header =
            static_cast<std::uint32_t>(extendedIds ? GVSP_EXTENDED_HEADER_SIZE : GVSP_HEADER_SIZE);
        return *makeGvspLayout(16, 10, PIXEL_FORMAT_RGB8,
                               static_cast<std::uint32_t>(IP_UDP_HEADER_SIZE) + header + 100, extendedIds);
    }
    // Picks leader, trailer or payload from the packet id. The width goes into the leader only;
    // payload sizes still come from the 16-pixel layout, so another width makes a block whose
    // leader contradicts the expected format.
    Bytes packet(std::uint64_t block, std::uint32_t id, bool resent = false, std::uint32_t width = 16) const {
        const auto l = layout();
        GvspHeader h;
        h.extendedIds = extendedIds;
        h.blockId = block;
        h.packetId = id;
        if (resent) markResent(h);
        Bytes out(256);
        std::size_t n = 0;
        if (id == 0) {
            GvspImageLeader leader;
            leader.width = width;
            leader.height = 10;
            n = encodeGvspLeader(h, leader, out);
        } else if (id == l.trailerPacketId()) {
            n = encodeGvspTrailer(h, {10}, out);
        } else {
            Bytes data(l.range(id).size);
            // The bytes depend on block, packet and position, cut to 8 bits: packet 3 of block 5
            // starts at 5 * 7 + 3 = 38, that of block 6 at 45. Data put in the wrong block or
            // place therefore shows.
            for (std::size_t i = 0; i < data.size(); ++i)
                data[i] = static_cast<std::uint8_t>(block * 7 + id + i);
            n = encodeGvspPayload(h, data, out);
        }
        out.resize(n);
        return out;
    }
    // The answer to a resend request for a packet the camera no longer has: a header with the
    // error status and no image data.
    Bytes unavailable(std::uint64_t block, std::uint32_t id) const {
        GvspHeader h;
        h.extendedIds = extendedIds;
        h.blockId = block;
        h.packetId = id;
        h.status = GVSP_STATUS_PACKET_UNAVAILABLE;
        Bytes out(64);
        out.resize(encodeGvspError(h, out));
        return out;
    }
};

// Writes the same traffic for each of the five modes and both id forms, since the modes treat loss
// differently. The wrap seed exists for standard ids only.
void gvspSeeds() {
    for (int mode = 0; mode < 5; ++mode) {
        for (bool extended : {false, true}) {
            const Stream s{extended};
            const std::uint32_t trailer = s.layout().trailerPacketId();
            const std::string suffix = "_mode" + std::to_string(mode) + (extended ? "_extended" : "");
            // The layout the assembler target takes apart: mode 3 with extended ids is 0x83, and
            // (0x83 & 0x7F) % 5 gives 3 again. It has to be the first byte, ahead of the records.
            const std::uint8_t setup = static_cast<std::uint8_t>(mode | (extended ? 0x80 : 0));
            {
                fuzz::RecordWriter w;  // two whole blocks, the newest pinned
                w.byte(setup);
                // An advance of 10 is 1 ms, as the target counts 100 microseconds a step. Only the
                // trailer's record asks for a poll.
                for (std::uint64_t b : {1, 2})
                    for (std::uint32_t k = 0; k <= trailer; ++k)
                        w.record(k == trailer ? 1 : 0, 10, s.packet(b, k));
                // The first of these pins the newest frame, the second checks it against its copy
                // and releases it. The empty datagram is still handed to the assembler.
                w.record(2, 0, {});
                w.record(2, 0, {});
                save("gvsp_assembler", "whole" + suffix, w.bytes());
            }
            {
                fuzz::RecordWriter w;  // a lost packet asked for again and resent; one never comes
                w.byte(setup);
                for (std::uint32_t k = 0; k <= trailer; ++k)
                    if (k != 3) w.record(1, 10, s.packet(5, k));
                // Arrives 20 ms after the trailer and is marked as resent. The polls after the
                // earlier records give the assembler the chance to notice the gap first.
                w.record(1, 200, s.packet(5, 3, true));
                for (std::uint32_t k = 0; k <= trailer; ++k)
                    if (k != 2) w.record(1, 10, s.packet(6, k));
                // Op 5 is a poll (1) plus a jump to the next deadline (4), right after the camera
                // has said that packet 2 is not to be had.
                w.record(5, 100, s.unavailable(6, 2));
                // Another 300 ms and a jump to the deadline, if one is left, so that block 6 need
                // not wait for the end of the input.
                w.record(4, 3000, {});
                save("gvsp_assembler", "loss_and_resend" + suffix, w.bytes());
            }
            {
                fuzz::RecordWriter w;  // reordered, repeated, late and foreign-format packets
                w.byte(setup);
                w.record(0, 1, s.packet(9, 0));
                // Runs from trailer 6 down to 1, polling after 6 and 3. The counter is unsigned,
                // so the loop must stop at 1: a test against 0 would never fail.
                for (std::uint32_t k = trailer; k >= 1; --k) w.record(k % 3 == 0 ? 1 : 0, 1, s.packet(9, k));
                w.record(0, 1, s.packet(9, 2));
                // Block 10 announces a width of 32 where the assembler is set up for 16; a payload
                // packet of the same block follows.
                w.record(0, 1, s.packet(10, 0, false, 32));
                w.record(0, 1, s.packet(10, 1));
                // A packet of block 8 after blocks 9 and 10 have begun, so it belongs to a block
                // older than both.
                w.record(1, 1, s.packet(8, 4));
                save("gvsp_assembler", "reorder_and_foreign" + suffix, w.bytes());
            }
            if (!extended) {
                fuzz::RecordWriter w;  // standard block ids wrap from 65535 to 1
                w.byte(setup);
                // Standard ids have 16 bits and skip 0, so block 1 is the successor of 65535
                // although its number is smaller.
                for (std::uint64_t b : {65534, 65535, 1})
                    for (std::uint32_t k = 0; k <= trailer; ++k) w.record(0, 5, s.packet(b, k));
                w.record(2, 0, {});
                save("gvsp_assembler", "wrap" + suffix, w.bytes());
            }
        }
    }
}

// ---- The emulated camera's --state file ----
void cameraStateSeeds() {
    // Lies beside the target folders, not in one, so it cannot be taken for a seed. The folder
    // exists by now because earlier calls of save created it.
    const fs::path tmp = gOut / ".tmp-camera-state.json";
    emulator::PersistentSettings s;
    // Captures the settings by reference, so each call writes them as they stand at that moment:
    // defaults first, then the full set. The text passes through a file because that is where
    // saveSettings puts it.
    auto saved = [&] {
        if (!emulator::saveSettings(tmp.string(), s)) throw std::runtime_error("cannot save");
        std::ifstream in(tmp, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        fs::remove(tmp);
        return text;
    };
    save("camera_state", "defaults", saved());
    s.persistentIp = 0x7F010203;
    s.cameraId = 17;
    s.multicastEnabled = true;
    s.multicastIp = 0xE1020304;
    s.firmwareVersion = FIRMWARE_VERSION_OUTDATED;
    s.userName = "left";
    const std::string full = saved();
    save("camera_state", "full", full);
    // Half of a valid file, as an interrupted write might leave it.
    save("camera_state", "truncated", full.substr(0, full.size() / 2));
    // Sound JSON with unsuitable values: a number for an address, a string for an id, 1 for a
    // boolean, an address outside the multicast range, a negative version and a name of 32 bytes.
    save("camera_state", "wrong_types",
         R"({"persistentIp": 7, "cameraId": "17", "multicastEnabled": 1, "multicastIp": "10.0.0.1",
"firmwareVersion": -1, "userName": "a name longer than sixteen bytes"})");
    save("camera_state", "not_an_object", "[1, 2, 3]");
}

// ---- The passive multicast state file ----
void passiveStateSeeds() {
    const fs::path dir = gOut / ".tmp-passive";
    // Clears what an interrupted run may have left, so the registry starts from no state file and
    // the seeds come out the same.
    fs::remove_all(dir);
    camera::PassiveRegistry registry(dir);
    auto file = [&] {
        std::ifstream in(registry.statePath(), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    // Has to come before the devices are added: with passive mode off, addVirtualDevice answers
    // PassiveModeOff and the file would hold none.
    registry.setPassiveMode(1);
    registry.init();
    save("passive_state", "mode_on", file());
    registry.addVirtualDevice({{127, 0, 0, 1}, {239, 255, 10, 1}, 5, ERROR_HANDLING_REFUSE_INCOMPLETE});
    registry.addVirtualDevice({{127, 0, 0, 2}, {239, 255, 10, 2}, 6, ERROR_HANDLING_MERGE_ON_NEW});
    const std::string two = file();
    save("passive_state", "two_devices", two);
    // Multiplies before dividing, so 300 bytes give 200; 2 / 3 on its own would be 0 in integers.
    save("passive_state", "truncated", two.substr(0, two.size() * 2 / 3));
    // Written by hand because the registry answers AlreadyExists to a repeated device. Both
    // entries have camera id 3 but different addresses, which leaves the id as the only clash.
    save("passive_state", "duplicate_ids",
         R"({"passiveMode": 1, "initialized": false, "virtualDevices": [{"cameraId": 3, "errorHandling": 1,
"deviceIp": "127.0.0.3", "multicastIp": "239.1.1.1"}, {"cameraId": 3, "errorHandling": 2,
"deviceIp": "127.0.0.4", "multicastIp": "239.1.1.2"}]})");
    // Done last, as file() reads from this folder; afterwards only the target folders remain from
    // this step.
    fs::remove_all(dir);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " OUT_DIR\n";
        return 2;
    }
    // Must precede the calls below, which build their paths from it.
    gOut = argv[1];
    commandSeeds();
    ackSeeds();
    gvspSeeds();
    cameraStateSeeds();
    passiveStateSeeds();
    return 0;
}
