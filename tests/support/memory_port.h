// A register port over a block of memory for the node map tests: counts reads and writes, and can fail.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "genicam/node_map.h"

namespace orvyn::testing {

// Backs register reads and writes with a byte vector whose index is the address, so a test can lay
// out registers beforehand and inspect what a write left. Both overrides answer with a string:
// empty for success, otherwise the reason, in which case no bytes were copied. The big-endian
// helpers reach the same bytes directly, past the counters and the failure switch.
class MemoryPort : public genicam::RegisterPort {
public:
    explicit MemoryPort(std::size_t size = 0x10000) : memory(size, 0) {}

    // Counts the attempt before any check, so refused reads show in the counter too.
    std::string read(std::uint64_t address, std::span<std::uint8_t> out) override {
        ++reads;
        if (failing) return "the port is failing";
        // A transfer may end exactly at the end: with 0x10000 bytes, 4 bytes at 0xFFFC pass and at
        // 0xFFFD are refused.
        if (address + out.size() > memory.size()) return "address outside the memory";
        std::copy(memory.begin() + address, memory.begin() + address + out.size(), out.begin());
        return {};
    }
    std::string write(std::uint64_t address, std::span<const std::uint8_t> data) override {
        ++writes;
        if (failing) return "the port is failing";
        if (address + data.size() > memory.size()) return "address outside the memory";
        std::copy(data.begin(), data.end(), memory.begin() + address);
        // Reached only after the bytes are stored, so a refused write leaves the previous address
        // here.
        lastWriteAddress = address;
        return {};
    }
    void putBigEndian32(std::uint64_t address, std::uint32_t v) {
        // The shifts run 24, 16, 8, 0, so 0x11223344 is stored as 11 22 33 44.
        for (int i = 0; i < 4; ++i) memory[address + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
    }
    std::uint32_t bigEndian32(std::uint64_t address) const {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = v << 8 | memory[address + i];
        return v;
    }

    std::vector<std::uint8_t> memory;
    int reads = 0, writes = 0;
    bool failing = false;
    std::uint64_t lastWriteAddress = 0;
};

// A whole description around `nodes`, with the Device port every register names.
inline std::string description(const std::string &nodes) {
    return R"(<?xml version="1.0" encoding="utf-8"?>
<RegisterDescription ModelName="Fixture" VendorName="Test" ToolTip="fixture" StandardNameSpace="None"
  SchemaMajorVersion="1" SchemaMinorVersion="1" SchemaSubMinorVersion="0" MajorVersion="1" MinorVersion="0"
  SubMinorVersion="0" ProductGuid="11111111-2222-3333-4444-555555555555"
  VersionGuid="11111111-2222-3333-4444-666666666666" xmlns="http://www.genicam.org/GenApi/Version_1_1"
  xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"
  xsi:schemaLocation="http://www.genicam.org/GenApi/Version_1_1 http://www.genicam.org/GenApi/GenApiSchema_Version_1_1.xsd">
)" + nodes +
           R"(
<Port Name="Device"/>
</RegisterDescription>
)";
}

}  // namespace orvyn::testing
