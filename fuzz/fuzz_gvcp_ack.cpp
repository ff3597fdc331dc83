// GVCP acks as the camera library receives them: one datagram checked the way the control client and
// discovery check it (ack header, matching, then the decoder of each command's answer).
// Input: the request the ack is taken to answer (READREG count u8, READMEM count u16 and address u32,
// request id u16), then the datagram.
#include <algorithm>
#include <cstdint>

#include "fuzz_records.h"
#include "protocol/gvcp.h"
#include "protocol/gvcp_discovery.h"

using namespace orvyn::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    orvyn::fuzz::RecordReader reader({data, size});
    const std::size_t readRegCount = 1 + reader.byte() % GVCP_MAX_READREG;
    const std::uint16_t readMemCount = static_cast<std::uint16_t>(reader.u16() % (GVCP_MAX_MEM_BYTES + 8));
    const std::uint32_t readMemAddress = reader.u32();
    const std::uint16_t reqId = reader.u16();
    const auto datagram = reader.rest();

    const auto ack = decodeAck(datagram);
    if (!ack) return 0;
    // The payload is what the length field says, and lies inside the datagram.
    ORVYN_FUZZ_CHECK(ack->payload.size() == ack->header.length);
    ORVYN_FUZZ_CHECK(ack->payload.data() >= datagram.data() &&
                     ack->payload.data() + ack->payload.size() <= datagram.data() + datagram.size());

    for (auto command : {GvcpCode::DiscoveryCmd, GvcpCode::ReadRegCmd, GvcpCode::WriteRegCmd,
                         GvcpCode::ReadMemCmd, GvcpCode::WriteMemCmd}) {
        const auto code = static_cast<std::uint16_t>(command);
        if (ackMatches(ack->header, code, reqId)) {
            ORVYN_FUZZ_CHECK(ack->header.ack == ackCodeFor(code));
            ORVYN_FUZZ_CHECK(ack->header.ackId == reqId);
        }
    }

    if (auto values = decodeReadRegAck(*ack, readRegCount)) ORVYN_FUZZ_CHECK(values->size() == readRegCount);
    if (auto index = decodeWriteAckIndex(*ack)) (void)*index;
    if (auto bytes = decodeReadMemAck(*ack, readMemAddress, readMemCount)) {
        ORVYN_FUZZ_CHECK(bytes->size() == readMemCount);
        ORVYN_FUZZ_CHECK(bytes->data() >= ack->payload.data() &&
                         bytes->data() + bytes->size() <= ack->payload.data() + ack->payload.size());
        std::uint8_t sum = 0;
        for (auto b : *bytes) sum = static_cast<std::uint8_t>(sum + b);
        (void)sum;
    }
    if (auto info = decodeDiscoveryInfo(ack->payload)) {
        ORVYN_FUZZ_CHECK(info->manufacturerName.size() <= 32 && info->modelName.size() <= 32);
        ORVYN_FUZZ_CHECK(info->deviceVersion.size() <= 32 && info->manufacturerInfo.size() <= 48);
        ORVYN_FUZZ_CHECK(info->serialNumber.size() <= 16 && info->userName.size() <= 16);
    }
    return 0;
}
