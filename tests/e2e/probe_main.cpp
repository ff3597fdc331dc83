// orvyn-display-probe IMAGE X Y WIDTH HEIGHT: prints "frame N", "idle", "ramp LEVEL" or "unknown" for the
// camera display at that place in a window screenshot. Exit code 0 for any reading, 2 for bad arguments or an
// unreadable image.
#include <QImage>

#include <cstdio>
#include <cstdlib>

#include "display_probe.h"

int main(int argc, char **argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: orvyn-display-probe IMAGE X Y WIDTH HEIGHT\n");
        return 2;
    }
    int v[4];
    for (int i = 0; i < 4; ++i) {
        char *end = nullptr;
        const long n = std::strtol(argv[2 + i], &end, 10);
        if (*argv[2 + i] == '\0' || *end != '\0' || n < 0 || n > 100000) {
            std::fprintf(stderr, "orvyn-display-probe: bad number '%s'\n", argv[2 + i]);
            return 2;
        }
        v[i] = static_cast<int>(n);
    }
    const QImage image(QString::fromLocal8Bit(argv[1]));
    if (image.isNull()) {
        std::fprintf(stderr, "orvyn-display-probe: cannot read image '%s'\n", argv[1]);
        return 2;
    }
    const DisplayReading r = readDisplay(image, QRect(v[0], v[1], v[2], v[3]));
    switch (r.kind) {
        case DisplayReading::Kind::Frame:
            std::printf("frame %u\n", r.frameNumber);
            break;
        case DisplayReading::Kind::Ramp:
            std::printf("ramp %u\n", r.frameNumber);
            break;
        case DisplayReading::Kind::Idle:
            std::printf("idle\n");
            break;
        case DisplayReading::Kind::Unknown:
            std::printf("unknown\n");
            break;
    }
    return 0;
}
