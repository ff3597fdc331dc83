// The cost of converting one 1920 x 1200 frame of each known pixel format into RGB8 on one core, as
// cameraCurrentBuffer does in its copy, and of each grey format into full-range 16-bit grey (the
// colour mode MONO16). Frames are drawn once from a gradient, so every byte varies.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>
#include <vector>

#include "image/pixel_conversion.h"
#include "protocol/pixel_format.h"

namespace {

constexpr std::uint32_t kWidth = 1920, kHeight = 1200;

using Convert = orvyn::image::Conversion (*)(std::uint32_t, std::uint32_t, std::uint32_t,
                                             std::span<const std::uint8_t>, std::span<std::uint8_t>);

void convertFrame(benchmark::State &state, std::uint32_t format, Convert convert) {
    std::vector<std::uint8_t> rgb(kWidth * kHeight * 3);
    for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(i * 7 + i / 5771);
    std::vector<std::uint8_t> frame(orvyn::image::frameBytes(format, kWidth, kHeight));
    orvyn::image::drawFromRgb8(format, kWidth, kHeight, rgb, frame);
    std::vector<std::uint8_t> out(rgb.size());
    for (auto _ : state) {
        if (convert(format, kWidth, kHeight, frame, out) != orvyn::image::Conversion::Done)
            state.SkipWithError("conversion refused the frame");
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}

const bool registered = [] {
    using orvyn::protocol::PixelFamily;
    for (const auto &f : orvyn::protocol::knownPixelFormats())
        benchmark::RegisterBenchmark(("convertToRgb8/" + std::string(f.name) + "/1920x1200").c_str(),
                                     convertFrame, f.code, &orvyn::image::convertToRgb8)
            ->Unit(benchmark::kMillisecond);
    for (const auto &f : orvyn::protocol::knownPixelFormats())
        if (f.family == PixelFamily::Mono || f.family == PixelFamily::MonoPacked)
            benchmark::RegisterBenchmark(("convertToMono16/" + std::string(f.name) + "/1920x1200").c_str(),
                                         convertFrame, f.code, &orvyn::image::convertToMono16)
                ->Unit(benchmark::kMillisecond);
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
