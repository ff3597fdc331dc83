// GVCP control client.
#include "lib/gvcp_client.h"

#include <algorithm>
#include <array>
#include <random>

#include "lib/log.h"
#include "protocol/byte_io.h"
#include "protocol/registers.h"

namespace orvyn::camera {

using namespace protocol;

namespace {
// Sends register and memory commands to one camera over its own UDP socket and waits for the
// acknowledgement that matches each. A read or write takes a Turn, which holds the client's mutex,
// then draws a request id, encodes the command and hands it to transact, which sends, filters
// replies and retries. Commands for several registers and memory writes first look at the cached
// capability bits and fall back to single register commands. A command that runs out of tries
// marks the camera silent, which shortens later commands until a matching acknowledgement clears
// the mark.
constexpr std::size_t kMemChunk = 512;
}

// Holds the client's mutex for one command, or for all chunks of one memory transfer, and tells
// whether the camera went silent during the wait for it. If the count was 4 on arrival and the
// command ahead times out and makes it 5, the waiting command returns Timeout without sending, so
// queued callers don't each sit through the same silence.
class ORVYN_SCOPED_CAPABILITY GvcpClient::Turn {
public:
    explicit Turn(GvcpClient &client) ORVYN_ACQUIRE(client.mutex_)
        : silences_(client.silences_.load()), lock_(client.mutex_) {
        // Compared only once the mutex is held, when the command ahead has already recorded its
        // outcome.
        silencedMeanwhile_ = client.silences_.load() != silences_;
    }
    ~Turn() ORVYN_RELEASE() = default;
    // The camera fell silent while this command waited: a whole try went unanswered just now.
    bool silencedMeanwhile() const { return silencedMeanwhile_; }

private:
    // Must stay declared before lock_: members are initialised in declaration order, and a count
    // read after locking would miss a silence that began during the wait.
    std::uint64_t silences_;
    sys::MutexLock lock_;
    bool silencedMeanwhile_ = false;
};

std::unique_ptr<GvcpClient> GvcpClient::connect(const Settings &settings, Endpoint camera,
                                                std::uint32_t localIp) {
    // Port 0 lets the system pick a free local port.
    auto socket = UdpSocket::bind({localIp, 0});
    if (!socket) {
        logError(LogArea::Control, "cannot open a control socket on %s", formatIpv4(localIp).c_str());
        return nullptr;
    }
    return std::unique_ptr<GvcpClient>(new GvcpClient(settings, camera, std::move(*socket)));
}

// Picks the local interface that leads to the camera; null when there is none, or when the socket
// cannot be opened on it.
std::unique_ptr<GvcpClient> GvcpClient::connect(const Settings &settings, Endpoint camera) {
    const auto local = interfaceToward(camera.ip, settings.localInterfaces());
    if (!local) return nullptr;
    return connect(settings, camera, local->address);
}

GvcpClient::GvcpClient(const Settings &settings, Endpoint camera, UdpSocket socket)
    : settings_(settings), camera_(camera), socket_(std::move(socket)) {
    // A random first id: a new socket that happens to reuse an old port must not look like a retry.
    std::random_device rd;
    // The remainder is 0 to 0xFFFD, so the first id lies in 1 to 0xFFFE, the same range
    // nextRequestId keeps to.
    reqId_ = static_cast<std::uint16_t>(rd() % 0xFFFE + 1);
}

// Steps to the next id, going from 0xFFFE back to 1 so that 0 is skipped as well. The callers here
// hold a Turn, which keeps two commands from drawing the same id.
std::uint16_t GvcpClient::nextRequestId() {
    reqId_ = reqId_ >= 0xFFFE ? 1 : static_cast<std::uint16_t>(reqId_ + 1);  // 0xFFFF is discovery's
    return reqId_;
}

// The watch has a mutex of its own, so it can be replaced or removed while a command holds the
// client's mutex and waits for its ack.
void GvcpClient::watchStream(std::optional<StreamWatch> watch) {
    sys::MutexLock lock(watchMutex_);
    watch_ = std::move(watch);
}

// True only when a watch is set, its stream has been heard, and nothing came for longer than
// quietAfter. A stream that was never heard says nothing about the camera, so the tries go on.
bool GvcpClient::streamFellQuiet() {
    sys::MutexLock lock(watchMutex_);
    return watch_ && watch_->heard() &&
           std::chrono::steady_clock::now() - watch_->lastFromCamera() > watch_->quietAfter;
}

// Runs one encoded command to its end; the caller holds a Turn. Each try sends the same bytes
// under the same id, so a late ack to the first try also answers the second. onAck decodes the
// matching ack and returns whether its content fits; false gives BadAck with no further try.
template <class OnAck>
GvcpResult GvcpClient::transact(std::span<const std::uint8_t> command, std::uint16_t code,
                                std::uint16_t reqId, Attempts attempts, OnAck &&onAck) {
    // A silent camera gets a single try, with the shorter of the caller's timeout and the probe's,
    // so a caller who asked for less never waits longer.
    if (silent_) attempts = {1, std::min(attempts.timeout, probeAttempts().timeout)};
    std::array<std::uint8_t, 1500> buffer{};
    for (int attempt = 0; attempt < attempts.tries; ++attempt) {
        if (!socket_.sendTo(command, camera_)) return {GvcpResult::Kind::SocketError};
        // One deadline for the whole try: datagrams skipped below don't extend it, so a run of
        // foreign packets cannot keep the command waiting.
        auto deadline = std::chrono::steady_clock::now() + attempts.timeout;
        for (;;) {
            Endpoint from;
            auto n = socket_.receiveFrom(buffer, from, deadline);
            if (!n) break;  // this try timed out
            // Drops datagrams from other senders, and lengths beyond the buffer, which would take
            // first() below out of range.
            if (from != camera_ || *n > buffer.size()) continue;
            auto ack = decodeAck(std::span(buffer).first(*n));
            if (!ack) continue;
            if (ack->header.ack == static_cast<std::uint16_t>(GvcpCode::PendingAck) &&
                ack->header.ackId == reqId) {
                // The camera needs longer: wait as long as it says, once more.
                if (ack->payload.size() == 4) {
                    // The wait is the big-endian number in the last two payload bytes: 0x01 0xF4
                    // is 500 ms, and with a timeout of 200 ms the new deadline lies 700 ms from
                    // now. The command is not sent again meanwhile.
                    auto ms = std::uint32_t{ack->payload[2]} << 8 | ack->payload[3];
                    deadline =
                        std::chrono::steady_clock::now() + std::chrono::milliseconds(ms) + attempts.timeout;
                    logDebug(LogArea::Control, "camera %s:%u: command 0x%04X pending for %u ms",
                             formatIpv4(camera_.ip).c_str(), camera_.port, code, ms);
                }
                continue;
            }
            if (!ackMatches(ack->header, code, reqId)) {  // a late ack of an earlier command
                logDebug(LogArea::Control, "camera %s:%u: ack 0x%04X id %u ignored while waiting for id %u",
                         formatIpv4(camera_.ip).c_str(), camera_.port, ack->header.ack, ack->header.ackId,
                         reqId);
                continue;
            }
            // Cleared before the status is looked at, since a refusal also proves that the camera
            // answers. The exchange logs the return only once.
            if (silent_.exchange(false))
                logInfo(LogArea::Control, "camera %s:%u answers again", formatIpv4(camera_.ip).c_str(),
                        camera_.port);
            // A refusal is a final answer, so the remaining tries are not used.
            if (ack->header.status != 0) {
                logWarn(LogArea::Control, "camera %s:%u refused command 0x%04X: %s",
                        formatIpv4(camera_.ip).c_str(), camera_.port, code,
                        describe(static_cast<GvcpStatus>(ack->header.status)));
                return GvcpResult::refused(ack->header.status);
            }
            return onAck(*ack) ? GvcpResult{} : GvcpResult{GvcpResult::Kind::BadAck};
        }
        logWarn(LogArea::Control, "camera %s:%u: no ack to command 0x%04X (try %d of %d)",
                formatIpv4(camera_.ip).c_str(), camera_.port, code, attempt + 1, attempts.tries);
        // Asked only while tries remain: with control and stream both quiet, further tries would
        // just hold up the commands waiting behind.
        if (attempt + 1 < attempts.tries && streamFellQuiet()) {
            logWarn(LogArea::Control, "camera %s:%u: its stream fell quiet too; no further tries",
                    formatIpv4(camera_.ip).c_str(), camera_.port);
            break;
        }
    }
    // Counted only on the change from answering to silent. Later timeouts of a camera already
    // silent leave the count alone, so a waiting command still sends its one short try and can
    // notice the camera's return.
    if (!silent_.exchange(true)) {
        ++silences_;
        logWarn(LogArea::Control, "camera %s:%u is silent: commands get one try of %lld ms until it answers",
                formatIpv4(camera_.ip).c_str(), camera_.port,
                static_cast<long long>(probeAttempts().timeout.count()));
    }
    return {GvcpResult::Kind::Timeout};
}

GvcpResult GvcpClient::readRegisters(std::span<const std::uint32_t> addresses,
                                     std::span<std::uint32_t> values) {
    return readRegisters(addresses, values, defaultAttempts());
}

// Reads the capability register once and keeps the answer; a negative cached value means not known
// yet. Call it without holding a Turn, because the register read takes its own.
GvcpResult GvcpClient::capabilities(std::uint32_t &bits, Attempts attempts) {
    if (const auto known = capabilities_.load(); known >= 0) {
        bits = static_cast<std::uint32_t>(known);
        return {};
    }
    auto r = readRegister(protocol::reg::GVCP_CAPABILITY, bits, attempts);
    // A camera without the register announces nothing: one register a command, memory by registers.
    if (!r && r.kind == GvcpResult::Kind::Refused)
        bits = 0;
    else if (!r)
        return r;
    // Reached after a good read or a refusal, which is stored as 0. A timeout or another failure
    // returned above, so the next call asks again.
    capabilities_ = bits;
    logDebug(LogArea::Control, "camera %s:%u: GVCP capabilities 0x%08X", formatIpv4(camera_.ip).c_str(),
             camera_.port, bits);
    return {};
}

GvcpResult GvcpClient::readRegisters(std::span<const std::uint32_t> addresses,
                                     std::span<std::uint32_t> values, Attempts attempts) {
    if (addresses.size() != values.size()) return {GvcpResult::Kind::BadAck};
    // A single register needs no capability. This also ends the recursion, as capabilities itself
    // reads one register through here.
    if (addresses.size() > 1) {
        std::uint32_t caps = 0;
        if (auto r = capabilities(caps, attempts); !r) return r;
        if ((caps & protocol::reg::GVCP_CAP_CONCATENATION) == 0) {
            // Each register becomes its own command with its own Turn, so other commands may run
            // in between. On a failure the values read so far stay in the output.
            for (std::size_t i = 0; i < addresses.size(); ++i)
                if (auto r = readRegisters(addresses.subspan(i, 1), values.subspan(i, 1), attempts); !r)
                    return r;
            return {};
        }
    }
    Turn turn(*this);
    if (turn.silencedMeanwhile()) return {GvcpResult::Kind::Timeout};
    std::array<std::uint8_t, GVCP_MAX_DATAGRAM> cmd{};
    auto id = nextRequestId();
    auto n = encodeReadRegCmd(id, addresses, cmd);
    if (n == 0) return {GvcpResult::Kind::BadAck};
    return transact(std::span(cmd).first(n), static_cast<std::uint16_t>(GvcpCode::ReadRegCmd), id, attempts,
                    [&](const GvcpAck &ack) {
                        auto got = decodeReadRegAck(ack, addresses.size());
                        if (!got) return false;
                        // Reached only after the ack decoded for the expected number of registers;
                        // a bad ack leaves values untouched.
                        std::copy(got->begin(), got->end(), values.begin());
                        return true;
                    });
}

GvcpResult GvcpClient::readRegister(std::uint32_t address, std::uint32_t &value) {
    return readRegister(address, value, defaultAttempts());
}

GvcpResult GvcpClient::readRegister(std::uint32_t address, std::uint32_t &value, Attempts attempts) {
    return readRegisters(std::span(&address, 1), std::span(&value, 1), attempts);
}

GvcpResult GvcpClient::writeRegisters(std::span<const RegisterWrite> writes) {
    if (writes.size() > 1) {
        std::uint32_t caps = 0;
        if (auto r = capabilities(caps, defaultAttempts()); !r) return r;
        if ((caps & protocol::reg::GVCP_CAP_CONCATENATION) == 0) {
            // Stops at the first failure; the writes before it have already taken effect.
            for (const auto &w : writes)
                if (auto r = writeRegister(w.address, w.value); !r) return r;
            return {};
        }
    }
    Turn turn(*this);
    if (turn.silencedMeanwhile()) return {GvcpResult::Kind::Timeout};
    std::array<std::uint8_t, GVCP_MAX_DATAGRAM> cmd{};
    auto id = nextRequestId();
    auto n = encodeWriteRegCmd(id, writes, cmd);
    if (n == 0) return {GvcpResult::Kind::BadAck};
    return transact(std::span(cmd).first(n), static_cast<std::uint16_t>(GvcpCode::WriteRegCmd), id,
                    defaultAttempts(), [&](const GvcpAck &ack) {
                        auto index = decodeWriteAckIndex(ack);
                        // The ack must report as many registers as were sent; a smaller index
                        // means the camera stopped partway, and the result is BadAck.
                        return index && *index == writes.size();
                    });
}

GvcpResult GvcpClient::writeRegister(std::uint32_t address, std::uint32_t value) {
    return writeRegister(address, value, defaultAttempts());
}

GvcpResult GvcpClient::writeRegister(std::uint32_t address, std::uint32_t value, Attempts attempts) {
    Turn turn(*this);
    if (turn.silencedMeanwhile()) return {GvcpResult::Kind::Timeout};
    std::array<std::uint8_t, GVCP_MAX_DATAGRAM> cmd{};
    auto id = nextRequestId();
    const RegisterWrite w{address, value};
    auto n = encodeWriteRegCmd(id, std::span(&w, 1), cmd);
    return transact(std::span(cmd).first(n), static_cast<std::uint16_t>(GvcpCode::WriteRegCmd), id, attempts,
                    [&](const GvcpAck &ack) {
                        auto index = decodeWriteAckIndex(ack);
                        return index && *index == 1;
                    });
}

// Reads in chunks under one Turn, so no other command of this client comes between them. The
// length must be a multiple of four; an empty span succeeds without sending. After a failure, out
// holds the chunks that did arrive.
GvcpResult GvcpClient::readMemory(std::uint32_t address, std::span<std::uint8_t> out) {
    if (out.size() % 4 != 0) return {GvcpResult::Kind::BadAck};
    Turn turn(*this);
    if (turn.silencedMeanwhile()) return {GvcpResult::Kind::Timeout};
    for (std::size_t done = 0; done < out.size(); done += kMemChunk) {
        // The last chunk takes what is left: 1300 bytes are read as 512, 512 and 276.
        auto count = static_cast<std::uint16_t>(std::min(kMemChunk, out.size() - done));
        auto at = static_cast<std::uint32_t>(address + done);
        std::array<std::uint8_t, GVCP_MAX_DATAGRAM> cmd{};
        auto id = nextRequestId();
        auto n = encodeReadMemCmd(id, at, count, cmd);
        auto r = transact(std::span(cmd).first(n), static_cast<std::uint16_t>(GvcpCode::ReadMemCmd), id,
                          defaultAttempts(), [&](const GvcpAck &ack) {
                              auto data = decodeReadMemAck(ack, at, count);
                              if (!data) return false;
                              std::copy(data->begin(), data->end(), out.begin() + static_cast<long>(done));
                              return true;
                          });
        if (!r) return r;
    }
    return {};
}

GvcpResult GvcpClient::writeMemory(std::uint32_t address, std::span<const std::uint8_t> data) {
    if (data.size() % 4 != 0) return {GvcpResult::Kind::BadAck};
    std::uint32_t caps = 0;
    if (auto r = capabilities(caps, defaultAttempts()); !r) return r;
    if ((caps & protocol::reg::GVCP_CAP_WRITEMEM) == 0) {
        protocol::ByteReader words(data);
        // Both the address and the reader advance one word per step: 8 bytes for 0x1000 become
        // writes to 0x1000 and 0x1004, each with its own Turn.
        for (std::size_t done = 0; done < data.size(); done += 4)
            if (auto r = writeRegister(static_cast<std::uint32_t>(address + done), words.u32()); !r) return r;
        return {};
    }
    // Taken only after capabilities and the fallback, which lock for themselves. From here one
    // Turn covers all chunks.
    Turn turn(*this);
    if (turn.silencedMeanwhile()) return {GvcpResult::Kind::Timeout};
    for (std::size_t done = 0; done < data.size(); done += kMemChunk) {
        auto chunk = data.subspan(done, std::min(kMemChunk, data.size() - done));
        std::array<std::uint8_t, GVCP_MAX_DATAGRAM> cmd{};
        auto id = nextRequestId();
        auto n = encodeWriteMemCmd(id, static_cast<std::uint32_t>(address + done), chunk, cmd);
        auto r = transact(std::span(cmd).first(n), static_cast<std::uint16_t>(GvcpCode::WriteMemCmd), id,
                          defaultAttempts(), [&](const GvcpAck &ack) {
                              auto index = decodeWriteAckIndex(ack);
                              // Here the index counts bytes, not registers: a full chunk must be
                              // acknowledged with 512. A mismatch ends the transfer with the
                              // earlier chunks already written.
                              return index && *index == chunk.size();
                          });
        if (!r) return r;
    }
    return {};
}

}  // namespace orvyn::camera
