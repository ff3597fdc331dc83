// Builds the GVSP datagrams of test blocks whose pixel bytes tell which block they came from.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "protocol/gvsp.h"

namespace orvyn::testing {

using Datagram = std::vector<std::uint8_t>;

// A tiny stream: width x height RGB8 (or `pixelFormat`) cut into packets of `packetSize`.
struct StreamSource {
    std::uint32_t width = 16;
    std::uint32_t height = 10;
    std::uint32_t packetSize = 136;  // 100 data bytes a packet: 480 bytes in 5 packets, the last 80
    bool extendedIds = false;
    std::uint32_t pixelFormat = protocol::PIXEL_FORMAT_RGB8;

    protocol::GvspLayout layout() const {
        return *protocol::makeGvspLayout(width, height, pixelFormat, packetSize, extendedIds);
    }

    // Byte i of block b's image; never 0, so a zero-filled hole is told apart from data.
    static std::uint8_t pixel(std::uint64_t block, std::size_t i) {
        return static_cast<std::uint8_t>(1 + (block * 37 + i * 11) % 251);
    }
    std::vector<std::uint8_t> image(std::uint64_t block) const {
        std::vector<std::uint8_t> out(layout().payloadSize);
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = pixel(block, i);
        return out;
    }

    protocol::GvspHeader header(std::uint64_t block, std::uint32_t packetId, bool resent) const {
        protocol::GvspHeader h;
        h.extendedIds = extendedIds;
        h.blockId = block;
        h.packetId = packetId;
        if (resent) protocol::markResent(h);
        return h;
    }

    // Packet `packetId` of block `block`: 0 the leader, 1..N payload, N+1 the trailer.
    Datagram packet(std::uint64_t block, std::uint32_t packetId, bool resent = false) const {
        const auto l = layout();
        Datagram out(packetSize);
        std::size_t n = 0;
        if (packetId == 0) {
            protocol::GvspImageLeader leader;
            leader.width = width;
            leader.height = height;
            leader.pixelFormat = pixelFormat;
            n = protocol::encodeGvspLeader(header(block, 0, resent), leader, out);
        } else if (packetId == l.trailerPacketId()) {
            n = protocol::encodeGvspTrailer(header(block, packetId, resent), {height}, out);
        } else {
            const auto img = image(block);
            const auto r = l.range(packetId);
            n = protocol::encodeGvspPayload(header(block, packetId, resent),
                                            std::span(img).subspan(r.offset, r.size), out);
        }
        out.resize(n);
        return out;
    }

    // Packet ids 0..N+1 of a whole block.
    std::vector<std::uint32_t> all() const {
        std::vector<std::uint32_t> ids;
        for (std::uint32_t k = 0; k <= layout().trailerPacketId(); ++k) ids.push_back(k);
        return ids;
    }
    std::vector<std::uint32_t> allBut(std::initializer_list<std::uint32_t> dropped) const {
        std::vector<std::uint32_t> ids;
        for (std::uint32_t k : all())
            if (std::find(dropped.begin(), dropped.end(), k) == dropped.end()) ids.push_back(k);
        return ids;
    }
};

}  // namespace orvyn::testing
