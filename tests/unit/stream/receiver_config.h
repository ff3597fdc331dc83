// The receiver set up for a test stream from 127.0.0.1, refusing incomplete frames.
#pragma once

#include "lib/stream_receiver.h"
#include "stream_source.h"

namespace orvyn::testing {

inline camera::ReceiverConfig receiverConfigFor(const StreamSource &source,
                                                camera::ReceivePath path = camera::ReceivePath::Auto) {
    camera::ReceiverConfig config;
    config.assembler.mode = camera::AssemblerMode::RefuseIncomplete;
    config.assembler.width = source.width;
    config.assembler.height = source.height;
    config.assembler.pixelFormat = source.pixelFormat;
    config.assembler.packetSize = source.packetSize;
    config.sourceIp = 0x7F000001;
    config.receivePath = path;
    return config;
}

}  // namespace orvyn::testing
