// The command-line options every stream bench shares (CLI11): the camera's image size, its frame rate,
// the GVSP packet size and the length of the measured window. A bench that runs several rates or packet
// sizes in turn takes them as a comma-separated list.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <vector>

namespace orvyn::bench {

struct StreamOptions {
    std::uint32_t width = 1920, height = 1200;
    std::vector<int> fps{60};
    std::vector<std::uint32_t> packetSizes{8192};
    double seconds = 4;
};

// What a bench takes of them.
struct StreamOptionRules {
    bool severalRates = false;        // --fps 60,90,... runs each rate in turn
    bool severalPacketSizes = false;  // --packet-size 8192,1500,... runs each size in turn
    std::uint32_t minPacketSize = 576;
    double minSeconds = 1;
    const char *secondsHelp = "length of one run";
};

// Adds --width, --height, --fps, --packet-size and --seconds to `app`, their defaults those in `o`.
inline void addStreamOptions(CLI::App &app, StreamOptions &o, const StreamOptionRules &rules) {
    app.add_option("--width", o.width, "frame width in pixels")
        ->capture_default_str()
        ->check(CLI::Range(1, 16384));
    app.add_option("--height", o.height, "frame height in pixels")
        ->capture_default_str()
        ->check(CLI::Range(1, 16384));
    auto *fps = app.add_option("--fps", o.fps,
                               rules.severalRates ? "the camera's frame rates, each run in turn (60,90,...)"
                                                  : "the camera's frame rate")
                    ->capture_default_str()
                    ->check(CLI::Range(1, 1000));
    auto *sizes = app.add_option("--packet-size", o.packetSizes,
                                 rules.severalPacketSizes
                                     ? "GVSP packet sizes, headers included, each run in turn (8192,1500,...)"
                                     : "GVSP packet size, headers included")
                      ->capture_default_str()
                      ->check(CLI::Range(rules.minPacketSize, std::uint32_t{65535}));
    // One value unless the bench runs several: a second one is refused, not ignored.
    for (auto [option, several] :
         {std::pair{fps, rules.severalRates}, std::pair{sizes, rules.severalPacketSizes}}) {
        if (several)
            option->delimiter(',');
        else
            option->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    }
    app.add_option("--seconds", o.seconds, rules.secondsHelp)
        ->capture_default_str()
        ->check(CLI::Range(rules.minSeconds, 60.0));
}

}  // namespace orvyn::bench
