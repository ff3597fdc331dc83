// Pieces the stream benches share: a process's CPU from /proc, the kernel's count of UDP messages dropped
// at full receive buffers, the receiving side of the raw sendmmsg/recvmmsg blast the camera is set
// against (its drain and its receiver processes), and GStreamer's own raw-video RTP pipeline as a
// reference. An orvyn-live-receiver's report is read by the test support (receiver_report.h).
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "emulator_process.h"
#include "net/udp_socket.h"
#include "receiver_report.h"

namespace orvyn::bench {

// UDP messages (a datagram, or a GSO run taken whole) the kernel dropped in this network namespace
// because the receiving socket's buffer was full: /proc/net/snmp, Udp RcvbufErrors.
inline unsigned long long udpReceiveBufferDrops() {
    std::ifstream snmp("/proc/net/snmp");
    std::vector<std::string> names;
    for (std::string line; std::getline(snmp, line);) {
        if (line.rfind("Udp: ", 0) != 0) continue;
        std::istringstream in(line.substr(5));
        std::vector<std::string> fields;
        for (std::string f; in >> f;) fields.push_back(f);
        if (names.empty()) {
            names = fields;  // the first Udp line names the columns, the second holds the counts
            continue;
        }
        for (std::size_t i = 0; i < names.size() && i < fields.size(); ++i)
            if (names[i] == "RcvbufErrors") return std::stoull(fields[i]);
    }
    return 0;
}

// User + system CPU seconds of a process, from /proc.
// A process's CPU seconds so far, in user mode and in the kernel.
struct CpuParts {
    double user = 0, system = 0;
    double total() const { return user + system; }
};

inline CpuParts processCpuParts(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string s;
    std::getline(stat, s);
    const auto close = s.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream in(s.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    return {static_cast<double>(utime) / tick, static_cast<double>(stime) / tick};
}

inline double processCpu(pid_t pid) {
    return processCpuParts(pid).total();
}

// A blast receiver: drains `socket` in recvmmsg batches for `secs` (+1) seconds, either waiting on the
// socket for every wake (`nap` false) or, while data flows, napping 0.5 ms between drains as the
// library's receiver does; with `runs`, taking UDP GSO runs whole as the library's receiver does. Its
// rate from the first datagram to the last.
struct Drained {
    double bytesPerSecond = 0, datagramsPerSecond = 0;
    double bytes = 0;  // all it took
};

inline Drained drainBlast(net::UdpSocket &socket, std::size_t datagram, double secs, bool nap, bool runs) {
    using namespace std::chrono;
    if (runs && !socket.acceptRuns()) return {};
    net::ReceiveBatch batch(64, runs ? 0x10000 : datagram + 1);
    unsigned long long bytes = 0, count = 0;
    const auto end = steady_clock::now() + duration_cast<steady_clock::duration>(duration<double>(secs + 1));
    auto first = steady_clock::time_point{}, last = first;
    bool flowing = false;
    while (steady_clock::now() < end) {
        if (nap && flowing)
            std::this_thread::sleep_for(microseconds(500));
        else if (!socket.waitReadable(milliseconds(100)))
            continue;
        flowing = false;
        while (std::size_t n = batch.receive(socket)) {
            if (count == 0) first = steady_clock::now();
            for (std::size_t k = 0; k < n; ++k) bytes += batch.datagram(k).size();
            count += n;
            last = steady_clock::now();
            flowing = true;
        }
    }
    const double span = duration<double>(last - first).count();
    if (span <= 0) return {.bytes = static_cast<double>(bytes)};
    return {static_cast<double>(bytes) / span, static_cast<double>(count) / span, static_cast<double>(bytes)};
}

// The receivers of a blast, each in a process of its own. In child i (0 up), `open(i)` sets up its
// socket; the child then reports ready, runs `drain` on the socket and reports the figure it returns.
class BlastReceivers {
public:
    BlastReceivers(int count, const std::function<std::optional<net::UdpSocket>(int)> &open,
                   const std::function<double(net::UdpSocket &)> &drain) {
        for (int i = 0; i < count; ++i) {
            int p[2];
            if (::pipe(p) != 0) return;
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::close(p[0]);
                auto s = open(i);
                char ready = 'r';
                if (!s || ::write(p[1], &ready, 1) != 1) ::_exit(1);
                const double figure = drain(*s);
                ::_exit(::write(p[1], &figure, sizeof figure) == sizeof figure ? 0 : 1);
            }
            ::close(p[1]);
            if (pid < 0) {
                ::close(p[0]);
                return;
            }
            children_.push_back({pid, p[0]});
        }
        started_ = true;
    }
    BlastReceivers(const BlastReceivers &) = delete;
    BlastReceivers &operator=(const BlastReceivers &) = delete;
    ~BlastReceivers() {
        for (auto &c : children_) reap(c);
    }

    // Every receiver started and set up its socket.
    bool ready() {
        if (!started_) return false;
        for (auto &c : children_) {
            char ready = 0;
            if (::read(c.fd, &ready, 1) != 1) return false;
        }
        return true;
    }
    // Waits for every receiver to end; the lowest figure (0 when one gave none).
    double lowest() {
        double low = -1;
        for (auto &c : children_) {
            double figure = 0;
            if (::read(c.fd, &figure, sizeof figure) != sizeof figure) figure = 0;
            reap(c);
            low = low < 0 ? figure : std::min(low, figure);
        }
        return std::max(0.0, low);
    }

private:
    struct Child {
        pid_t pid;
        int fd;
    };
    static void reap(Child &c) {
        if (c.fd >= 0) ::close(c.fd);
        c.fd = -1;
        if (c.pid > 0) {
            int status = 0;
            ::waitpid(c.pid, &status, 0);
        }
        c.pid = -1;
    }

    std::vector<Child> children_;
    bool started_ = false;
};

inline bool haveGstreamer() {
    return std::system("command -v gst-launch-1.0 >/dev/null 2>&1") == 0;
}

inline std::string gstPath() {
    std::FILE *p = ::popen("command -v gst-launch-1.0", "r");
    char buf[512] = {};
    if (p && std::fgets(buf, sizeof buf, p)) buf[std::strcspn(buf, "\n")] = 0;
    if (p) ::pclose(p);
    return buf;
}

// GStreamer's raw video over RTP: videotestsrc ! rtpvrawpay ! multiudpsink to `receivers` processes
// of udpsrc ! rtpvrawdepay ! fakesink, at a size, rate and packet size. It fans out by one unicast copy
// per receiver on 127.0.0.1 (multiudpsink clients), which keeps every packet on loopback. `pattern` is
// videotestsrc's: "black" costs the sender about what a pre-rendered frame does, "ball" draws each.
struct GstReferenceRun {
    std::uint32_t width, height;
    int fps;
    std::uint32_t packetSize;
    int receivers;
    double seconds;
    std::string pattern;
};
struct GstReference {
    struct Receiver {
        double fps = 0, cpuPercent = 0;  // frames depayloaded a second; % of a core
    };
    std::vector<Receiver> receivers;
    double senderCpuPercent = 0;
    int framesSent = 0;
};

inline GstReference runGstreamerReference(const GstReferenceRun &run) {
    using namespace std::chrono;
    using orvyn::testing::ChildProcess;
    const std::string gst = gstPath();
    const std::string caps =
        "application/x-rtp,media=(string)video,clock-rate=(int)90000,encoding-name=(string)RAW,"
        "sampling=(string)RGB,depth=(string)8,width=(string)" +
        std::to_string(run.width) + ",height=(string)" + std::to_string(run.height) + ",payload=(int)96";
    std::vector<std::unique_ptr<ChildProcess>> receivers;
    std::string clients;
    for (int i = 0; i < run.receivers; ++i) {
        // A port the kernel picks, free again once the probe socket closes at the end of the line.
        const auto port = net::UdpSocket::bind({0x7F000001, 0})->local().port;
        clients += (i ? "," : "") + std::string("127.0.0.1:") + std::to_string(port);
        receivers.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{
            gst, "-v", "udpsrc", "address=127.0.0.1", "port=" + std::to_string(port), "buffer-size=67108864",
            "caps=" + caps, "!", "rtpvrawdepay", "!", "fakesink", "silent=false", "sync=false"}));
    }
    std::this_thread::sleep_for(milliseconds(1500));  // the receivers' pipelines come up
    GstReference result;
    result.framesSent = static_cast<int>(run.fps * run.seconds);
    ChildProcess sender({gst, "-q", "videotestsrc", "is-live=true",
                         "num-buffers=" + std::to_string(result.framesSent), "pattern=" + run.pattern, "!",
                         "video/x-raw,format=RGB,width=" + std::to_string(run.width) + ",height=" +
                             std::to_string(run.height) + ",framerate=" + std::to_string(run.fps) + "/1",
                         "!", "rtpvrawpay", "mtu=" + std::to_string(run.packetSize - 28), "!", "multiudpsink",
                         "clients=" + clients, "buffer-size=8388608"});
    std::vector<double> cpu0;
    for (auto &r : receivers) cpu0.push_back(processCpu(r->pid()));
    // Each depayloaded frame reaches fakesink as one "chain" message on the receiver's stdout. A
    // readLine of 1 ms rounds its wait down to none and reads nothing, so the pipe filled and held the
    // receivers up: 2 ms.
    std::vector<long> rendered(receivers.size(), 0);
    auto drain = [&] {
        for (std::size_t i = 0; i < receivers.size(); ++i)
            while (auto line = receivers[i]->readLine(milliseconds(2)))
                if (line->find("last-message = chain") != std::string::npos) ++rendered[i];
    };
    const auto t0 = steady_clock::now();
    double senderCpu = 0;
    while (sender.running() && steady_clock::now() - t0 < duration<double>(run.seconds * 3 + 10)) {
        senderCpu = processCpu(sender.pid());
        drain();
        if (sender.wait(milliseconds(20))) break;
    }
    std::this_thread::sleep_for(milliseconds(300));
    drain();
    const double wall = duration<double>(steady_clock::now() - t0).count();
    sender.stop();
    for (std::size_t i = 0; i < receivers.size(); ++i) {
        const double cpu = processCpu(receivers[i]->pid()) - cpu0[i];
        receivers[i]->stop(SIGINT);  // gst-launch flushes its buffered output as it ends
        while (auto line = receivers[i]->readLine(milliseconds(200)))
            if (line->find("last-message = chain") != std::string::npos) ++rendered[i];
        result.receivers.push_back({static_cast<double>(rendered[i]) / wall, 100.0 * cpu / wall});
    }
    result.senderCpuPercent = 100.0 * senderCpu / wall;
    return result;
}

}  // namespace orvyn::bench
