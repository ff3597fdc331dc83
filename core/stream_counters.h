// The eight counters of StreamStats as one list, so code that adds, logs or reports them names each
// once: the field's name, the word it is known by on its own, and the field.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "orvyn_api.h"

namespace orvyn {

struct StreamCounter {
    const char *name;  // the field's name: "framesComplete"
    const char *word;  // what it counts of its frames or packets: "complete"
    std::uint64_t StreamStats::*field;

    // The name with `separator` between its two words: "frames_complete", "frames-complete".
    std::string nameWith(char separator) const {
        const std::size_t prefix = std::strlen(name) - std::strlen(word);
        return std::string(name, prefix) + separator + word;
    }
};

// In the order of StreamStats.
inline constexpr std::array<StreamCounter, 8> kStreamCounters{{
    {"framesComplete", "complete", &StreamStats::framesComplete},
    {"framesIncomplete", "incomplete", &StreamStats::framesIncomplete},
    {"framesDropped", "dropped", &StreamStats::framesDropped},
    {"framesDelivered", "delivered", &StreamStats::framesDelivered},
    {"packetsReceived", "received", &StreamStats::packetsReceived},
    {"packetsLost", "lost", &StreamStats::packetsLost},
    {"packetsResent", "resent", &StreamStats::packetsResent},
    {"packetsBad", "bad", &StreamStats::packetsBad},
}};
// A counter StreamStats gains must join the list, or the sums and reports would leave it out.
static_assert(sizeof(StreamStats) == kStreamCounters.size() * sizeof(std::uint64_t));

// Calls visit(counter, value) for each counter of `stats`, in order.
template <class Visit>
void forEachStreamCounter(const StreamStats &stats, Visit &&visit) {
    for (const StreamCounter &c : kStreamCounters) visit(c, stats.*c.field);
}

// Adds `more` to `total`, counter by counter.
inline void addStats(StreamStats &total, const StreamStats &more) {
    for (const StreamCounter &c : kStreamCounters) total.*c.field += more.*c.field;
}

// "name=value" for each counter, separated by spaces, with `nameOf(counter)` as the name.
template <class NameOf>
std::string streamCountersText(const StreamStats &stats, NameOf &&nameOf) {
    std::string text;
    forEachStreamCounter(stats, [&](const StreamCounter &c, std::uint64_t value) {
        if (!text.empty()) text += ' ';
        text += nameOf(c) + "=" + std::to_string(value);
    });
    return text;
}

}  // namespace orvyn
