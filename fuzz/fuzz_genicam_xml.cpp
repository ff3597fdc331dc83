// A camera's GenICam description as the library reads it: unzipped when it is an archive ("PK"), loaded
// into a node map with small limits, then every node read, its access and range asked, and a write
// tried, over a register port whose memory is the input itself; the feature tree the tools print is
// answered too. Nothing may crash, hang or leak, and every refusal says why.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_records.h"
#include "genicam/description_archive.h"
#include "genicam/node_map.h"
#include "lib/feature_answers.h"

using namespace orvyn::genicam;

namespace {

// Memory that reads as the input's bytes over and over, and takes writes into a small window.
class InputPort : public RegisterPort {
public:
    explicit InputPort(std::span<const std::uint8_t> input) : input_(input) {}
    std::string read(std::uint64_t address, std::span<std::uint8_t> out) override {
        if (address % 97 == 13) return "a refused read";
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = input_.empty() ? 0 : input_[(address + i) % input_.size()] ^ window_[(address + i) % 64];
        return {};
    }
    std::string write(std::uint64_t address, std::span<const std::uint8_t> data) override {
        for (std::size_t i = 0; i < data.size(); ++i) window_[(address + i) % 64] = data[i];
        return {};
    }

private:
    std::span<const std::uint8_t> input_;
    std::uint8_t window_[64] = {};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    std::string xml;
    if (size >= 2 && data[0] == 'P' && data[1] == 'K') {
        auto text = unzipDescription(input, 1u << 20);
        if (!text) {
            ORVYN_FUZZ_CHECK(!text.error().message.empty());
            return 0;
        }
        xml = std::move(*text);
    } else {
        xml.assign(reinterpret_cast<const char *>(data), size);
    }
    NodeMapLimits limits;
    limits.maxXmlBytes = 1u << 20;
    limits.maxNodes = 2000;
    limits.maxElements = 20000;
    limits.maxEvaluationSteps = 20000;
    limits.maxRegisterLength = 4096;
    auto map = NodeMap::load(xml, limits);
    if (!map) {
        ORVYN_FUZZ_CHECK(!map.error().message.empty());
        return 0;
    }
    InputPort port(input);
    map->setPort(&port);
    ORVYN_FUZZ_CHECK(!orvyn::camera::featureTreeAnswer(*map).empty());
    const auto names = map->nodeNames();
    for (std::size_t i = 0; i < names.size() && i < 300; ++i) {
        const auto &name = names[i];
        ORVYN_FUZZ_CHECK(map->has(name));
        if (auto v = map->valueText(name); !v) ORVYN_FUZZ_CHECK(!v.error().message.empty());
        (void)map->access(name);
        (void)map->integerRange(name);
        (void)map->floatRange(name);
        (void)map->enumEntries(name);
        (void)map->features(name);
        (void)map->commandDone(name);
        if (auto s = map->setFromText(name, i % 2 ? "1" : "0x10"); !s)
            ORVYN_FUZZ_CHECK(!s.error().message.empty());
    }
    return 0;
}
