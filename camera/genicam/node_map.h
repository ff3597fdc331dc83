// A GenICam node map: the features a camera's description defines, read and written through a register
// port. Pure code: no sockets, no threads; every answer is a value or an Error, never an exception.
// Not safe to share between threads (it caches register values); the owner serialises calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "genicam/result.h"

namespace orvyn::genicam {

// Where the registers a description names live: the camera's memory, behind the owner's transport.
class RegisterPort {
public:
    virtual ~RegisterPort() = default;
    // Each returns an empty string when done, else what failed.
    virtual std::string read(std::uint64_t address, std::span<std::uint8_t> out) = 0;
    virtual std::string write(std::uint64_t address, std::span<const std::uint8_t> data) = 0;
};

// Caps that keep a hostile description bounded in time and memory.
struct NodeMapLimits {
    std::size_t maxXmlBytes = 32u << 20;
    std::size_t maxElements = 1'000'000;       // XML elements in the document
    std::size_t maxNodes = 100'000;            // GenICam nodes
    int maxXmlDepth = 64;                      // element nesting
    int maxEvaluationDepth = 64;               // nodes on one chain of references
    std::size_t maxEvaluationSteps = 200'000;  // node visits in one call
    std::size_t maxRegisterLength = 1u << 20;  // bytes in one register
};

enum class NodeType {
    Category,
    Integer,
    IntReg,
    MaskedIntReg,
    Float,
    FloatReg,
    Boolean,
    Enumeration,
    Command,
    StringReg,
    Register,
    StructEntry,
    Converter,
    IntConverter,
    SwissKnife,
    IntSwissKnife,
    Port,
};
const char *nodeTypeName(NodeType type);

enum class Access { NotImplemented, NotAvailable, ReadOnly, WriteOnly, ReadWrite };
const char *accessName(Access access);
inline bool readable(Access a) {
    return a == Access::ReadOnly || a == Access::ReadWrite;
}
inline bool writable(Access a) {
    return a == Access::WriteOnly || a == Access::ReadWrite;
}

struct IntegerRange {
    std::int64_t min, max, inc;
};
struct FloatRange {
    double min, max;
    double inc;  // 0 when the feature has none
};

struct NodeInfo {
    std::string name;
    NodeType type;
    std::string displayName, toolTip, description, visibility, unit, representation;
};

// The document's own description of itself (attributes of RegisterDescription).
struct DocumentInfo {
    std::string vendorName, modelName, toolTip;
    int schemaMajor = 0, schemaMinor = 0, schemaSubMinor = 0;
    int major = 0, minor = 0, subMinor = 0;
};

class NodeMap {
public:
    // Reads a description; a document that is not a sound GenICam description, or one beyond `limits`,
    // is refused with the reason.
    static Result<NodeMap> load(std::string_view xml, NodeMapLimits limits = {});

    NodeMap(NodeMap &&) noexcept;
    NodeMap &operator=(NodeMap &&) noexcept;
    ~NodeMap();

    // Every Port node of the description (but chunk-data ports) reads and writes through `port`, which
    // must outlive its use here. Without a port, register reads fail.
    void setPort(RegisterPort *port);
    const DocumentInfo &document() const;

    bool has(std::string_view name) const;
    std::vector<std::string> nodeNames() const;
    Result<NodeInfo> info(std::string_view name) const;
    // The features a Category lists, in order.
    Result<std::vector<std::string>> features(std::string_view category) const;

    Result<Access> access(std::string_view name);
    // Whether `name` takes a write now (known, implemented, available, not locked, not read-only); the
    // error a write would answer otherwise. Ranges are checked by the write itself.
    Status checkWritable(std::string_view name);

    Result<std::int64_t> integer(std::string_view name);
    Status setInteger(std::string_view name, std::int64_t value);
    Result<IntegerRange> integerRange(std::string_view name);

    Result<double> floating(std::string_view name);
    Status setFloat(std::string_view name, double value);
    Result<FloatRange> floatRange(std::string_view name);

    Result<bool> boolean(std::string_view name);
    Status setBoolean(std::string_view name, bool value);

    Result<std::string> string(std::string_view name);
    Status setString(std::string_view name, std::string_view value);

    // An Enumeration's current entry by its symbolic name, and the entries it offers now.
    Result<std::string> enumeration(std::string_view name);
    Status setEnumeration(std::string_view name, std::string_view entry);
    Result<std::vector<std::string>> enumEntries(std::string_view name);

    Status execute(std::string_view command);
    // Whether a command's action has finished (its value no longer reads as the command value).
    Result<bool> commandDone(std::string_view command);

    Result<std::vector<std::uint8_t>> bytes(std::string_view name);
    Status setBytes(std::string_view name, std::span<const std::uint8_t> data);
    // How many bytes a register node spans (what bytes reads and setBytes must write).
    Result<std::size_t> length(std::string_view name);

    // Any readable feature's value as text, and a feature set from text, as a user types it.
    Result<std::string> valueText(std::string_view name);
    Status setFromText(std::string_view name, std::string_view text);

    // Forgets every cached register value.
    void invalidate();

    struct Impl;

private:
    explicit NodeMap(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvyn::genicam
