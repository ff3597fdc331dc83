// Test fixtures that run real processes: a child with piped stdin/stdout/stderr that is killed by PID
// and reaped when it goes, an orvyn-camera started on its own loopback address, and per-process
// addresses and ports so tests run side by side under ctest -j.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvyn::testing {

class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string> &argv) {
        int in[2], out[2], err[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        std::vector<char *> args;
        for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        stderr_ = err[0];
        ::fcntl(stdout_, F_SETFL, O_NONBLOCK);
        ::fcntl(stderr_, F_SETFL, O_NONBLOCK);
    }
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;
    ~ChildProcess() {
        if (running()) {
            ::kill(pid_, SIGKILL);
            reap(std::chrono::seconds(10));
        }
        for (int fd : {stdin_, stdout_, stderr_})
            if (fd >= 0) ::close(fd);
    }

    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0 && !status_; }

    // The next line on stdout, waiting until `timeout`; nullopt on timeout or end of output.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto nl = outBuffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = outBuffer_.substr(0, nl);
                outBuffer_.erase(0, nl + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{stdout_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[512];
            ssize_t n = ::read(stdout_, buf, sizeof buf);
            if (n == 0) return std::nullopt;
            if (n > 0) outBuffer_.append(buf, static_cast<std::size_t>(n));
        }
    }

    // Everything the child wrote to stderr so far.
    std::string stderrText() {
        char buf[512];
        ssize_t n;
        while ((n = ::read(stderr_, buf, sizeof buf)) > 0)
            errBuffer_.append(buf, static_cast<std::size_t>(n));
        return errBuffer_;
    }

    bool writeLine(const std::string &line) {
        std::string text = line + "\n";
        return ::write(stdin_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    void closeStdin() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
    }

    // Sends `sig` and waits for the exit; returns the wait status (SIGKILL follows after `timeout`).
    int stop(int sig = SIGTERM, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        if (running()) {
            ::kill(pid_, sig);
            if (!reap(timeout)) {
                ::kill(pid_, SIGKILL);
                reap(std::chrono::seconds(10));
            }
        }
        return status_.value_or(-1);
    }

    // Waits for the child to end by itself.
    std::optional<int> wait(std::chrono::milliseconds timeout) {
        if (running()) reap(timeout);
        return status_;
    }

private:
    bool reap(std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            int st = 0;
            pid_t r = ::waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                status_ = st;
                return true;
            }
            if (r < 0) {
                status_ = -1;
                return true;
            }
            if (std::chrono::steady_clock::now() >= deadline) return false;
            ::usleep(5000);
        }
    }

    pid_t pid_ = -1;
    int stdin_ = -1, stdout_ = -1, stderr_ = -1;
    std::optional<int> status_;
    std::string outBuffer_, errBuffer_;
};

// This process's own loopback addresses: 127.A.B.n with A.B from the PID, n counting up.
inline std::string testAddress(int n) {
    unsigned pid = static_cast<unsigned>(::getpid());
    return "127." + std::to_string(1 + (pid >> 8) % 250) + "." + std::to_string(pid & 0xFF) + "." +
           std::to_string(1 + n % 250);
}

// This process's own multicast group n: 239.A.B.n with A.B from the PID, as testAddress does.
inline std::string testGroup(int n) {
    unsigned pid = static_cast<unsigned>(::getpid());
    return "239." + std::to_string(1 + (pid >> 8) % 250) + "." + std::to_string(pid & 0xFF) + "." +
           std::to_string(1 + n % 250);
}

// The path of a tool from PATH or the system folders; empty when there is none.
inline std::string findTool(const std::string &name) {
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    path += ":/usr/sbin:/sbin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find(':', start), path.size());
        const std::string candidate = path.substr(start, end - start) + "/" + name;
        if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return {};
}

// Runs a program to its end (`limit` at most, then it is killed); its exit status, or -1, and what it
// printed: stdout, stderr, and both together.
struct ToolResult {
    int status = -1;
    std::string out;
    std::string err;
    std::string output;  // out, then err
};

inline ToolResult runTool(const std::vector<std::string> &argv,
                          std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    ChildProcess tool(argv);
    tool.closeStdin();
    ToolResult r;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto left = [&] {
        return std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          deadline - std::chrono::steady_clock::now()));
    };
    while (auto line = tool.readLine(left())) r.out += *line + "\n";
    auto status = tool.wait(left());
    if (!status) tool.stop(SIGKILL);
    r.err = tool.stderrText();
    r.output = r.out + r.err;
    if (status && WIFEXITED(*status)) r.status = WEXITSTATUS(*status);
    return r;
}

// One GVCP port for the whole process, so the cameras of one test share it (discovery reaches them
// all) and other test processes use others. It comes from the PID, below the kernel's ephemeral
// range: a port the kernel handed out and took back could be handed to a second test process
// started at the same moment, whose discovery would then find this one's cameras.
inline std::uint16_t processPort() {
    static const std::uint16_t port = [] {
        auto isFree = [](std::uint16_t candidate) {
            int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_ANY);
            a.sin_port = htons(candidate);
            const bool free = ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
            ::close(fd);
            return free;
        };
        const unsigned pid = static_cast<unsigned>(::getpid());
        for (unsigned step = 0; step < 8; ++step) {
            const auto candidate = static_cast<std::uint16_t>(10000 + (pid + step * 2749) % 22000);
            if (isFree(candidate)) return candidate;
        }
        throw std::runtime_error("no free GVCP port for this test process");
    }();
    return port;
}

// A fresh folder under the temporary directory, removed with its contents.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "orvyn-test-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path &path() const { return path_; }

private:
    std::filesystem::path path_;
};

#ifndef ORVYN_CAMERA_EXE
#error "ORVYN_CAMERA_EXE must name the orvyn-camera binary"
#endif

// An orvyn-camera on `ip` and the process port, started with `extra` options (through `launcher`,
// a command that runs it elsewhere, such as on a simulated host); ready when constructed.
class EmulatorProcess {
public:
    EmulatorProcess(const std::string &ip, std::vector<std::string> extra = {},
                    std::chrono::milliseconds readyTimeout = std::chrono::seconds(20),
                    std::vector<std::string> launcher = {})
        : ip_(ip) {
        std::vector<std::string> argv = std::move(launcher);
        for (const auto &a : {std::string(ORVYN_CAMERA_EXE), std::string("--ip"), ip,
                              std::string("--gvcp-port"), std::to_string(processPort())})
            argv.push_back(a);
        argv.insert(argv.end(), extra.begin(), extra.end());
        process_.emplace(argv);
        auto line = process_->readLine(readyTimeout);
        if (!line || line->rfind("ready", 0) != 0)
            throw std::runtime_error("orvyn-camera did not get ready: " + process_->stderrText());
        readyLine_ = *line;
    }

    const std::string &ip() const { return ip_; }
    const std::string &readyLine() const { return readyLine_; }
    ChildProcess &process() { return *process_; }
    int stop(int sig = SIGTERM) { return process_->stop(sig); }

private:
    std::string ip_;
    std::optional<ChildProcess> process_;
    std::string readyLine_;
};

// The address as the camera API holds it: 4 bytes, first octet first.
inline std::array<std::uint8_t, 4> addressBytes(const std::string &ip) {
    in_addr a{};
    ::inet_pton(AF_INET, ip.c_str(), &a);
    std::array<std::uint8_t, 4> out{};
    std::memcpy(out.data(), &a.s_addr, 4);
    return out;
}

}  // namespace orvyn::testing
