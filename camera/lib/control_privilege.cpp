// Taking, keeping and freeing control of a camera.
#include "lib/control_privilege.h"

#include <stop_token>
#include <thread>

#include "lib/log.h"
#include "protocol/registers.h"
#include "sys/stoppable_sleep.h"
#include "sys/thread_safety.h"

namespace orvyn::camera {

namespace reg = protocol::reg;
using Clock = std::chrono::steady_clock;

struct ControlPrivilege::State {
    explicit State(GvcpClient &c) : client(c) {}
    ~State() {
        if (heartbeat.joinable()) {
            heartbeat.request_stop();
            heartbeat.join();
        }
        // One try: a camera that is gone frees control by itself when the beats stop.
        if (standing() == Standing::Held) client.writeRegister(reg::CCP, 0, client.oneTry());
    }

    Standing standing() const ORVYN_EXCLUDES(mutex) {
        sys::MutexLock lock(mutex);
        return standing_;
    }
    void set(Standing s) ORVYN_EXCLUDES(mutex) {
        sys::MutexLock lock(mutex);
        standing_ = s;
    }
    std::string camera() const { return formatIpv4(client.camera().ip); }

    void run(std::stop_token stop);
    void beat(Clock::time_point &lastAnswer);

    GvcpClient &client;
    mutable sys::Mutex mutex;
    Standing standing_ ORVYN_GUARDED_BY(mutex) = Standing::Lost;
    // Set before the heartbeat starts, read by it only.
    std::chrono::milliseconds period{};
    std::chrono::milliseconds timeout{};
    OnRetaken onRetaken;
    sys::StoppableSleep sleep;
    std::jthread heartbeat;  // last: it uses the members above
};

namespace {
bool refusedAccess(const GvcpResult &r) {
    return r.kind == GvcpResult::Kind::Refused && r.status == protocol::GvcpStatus::AccessDenied;
}
}  // namespace

void ControlPrivilege::State::run(std::stop_token stop) {
    Clock::time_point lastAnswer = Clock::now();
    while (sleep.sleepFor(stop, period)) beat(lastAnswer);
}

// A plain beat reads CCP and finds it held. When CCP reads free, or reads held after a longer silence
// than the camera's timeout (it may have dropped this program, and another may hold it now), a write
// of CCP settles it: the camera takes it from its holder or from nobody, and refuses it otherwise.
void ControlPrivilege::State::beat(Clock::time_point &lastAnswer) {
    const Clock::time_point sent = Clock::now();
    std::uint32_t ccp = 0;
    const GvcpResult read = client.readRegister(reg::CCP, ccp, client.oneTry());
    const Standing was = standing();
    if (!read) {
        // An exclusive holder keeps even reads to itself.
        if (refusedAccess(read) && was != Standing::TakenByOther) {
            set(Standing::TakenByOther);
            logWarn(LogArea::Control, "camera %s: control lost: another program controls it now",
                    camera().c_str());
        }
        return;
    }
    const bool quietTooLong = sent - lastAnswer > timeout;
    lastAnswer = sent;
    // Taken by another program: only a new Start Live asks for control again.
    if (was == Standing::TakenByOther) return;
    const bool controlled = (ccp & (reg::CCP_CONTROL | reg::CCP_EXCLUSIVE)) != 0;
    if (was == Standing::Held && controlled && !quietTooLong) return;
    if (was == Standing::Held && !controlled)
        logWarn(LogArea::Control, "camera %s: control lost", camera().c_str());

    const GvcpResult write = client.writeRegister(reg::CCP, reg::CCP_CONTROL, client.oneTry());
    if (write) {
        if (was == Standing::Held && controlled) return;  // it was this program's all along
        set(Standing::Held);
        logInfo(LogArea::Control, "camera %s: control taken again", camera().c_str());
        if (onRetaken) onRetaken();
    } else if (refusedAccess(write)) {
        set(Standing::TakenByOther);
        logWarn(LogArea::Control, "camera %s: control lost: another program controls it now",
                camera().c_str());
    } else if (!controlled) {
        set(Standing::Lost);  // no answer: the next beat tries again
    }
}

ControlPrivilege::ControlPrivilege(GvcpClient &client) : state_(std::make_unique<State>(client)) {}

ControlPrivilege::~ControlPrivilege() = default;
ControlPrivilege::ControlPrivilege(ControlPrivilege &&other) noexcept = default;
ControlPrivilege &ControlPrivilege::operator=(ControlPrivilege &&other) noexcept = default;

GvcpResult ControlPrivilege::take() {
    if (!state_) return {GvcpResult::Kind::SocketError};
    auto r = state_->client.writeRegister(reg::CCP, reg::CCP_CONTROL);
    if (r) state_->set(Standing::Held);
    return r;
}

bool ControlPrivilege::retake() {
    if (!take()) return false;
    logInfo(LogArea::Control, "camera %s: control taken again", state_->camera().c_str());
    return true;
}

ControlPrivilege::Standing ControlPrivilege::standing() const {
    return state_ ? state_->standing() : Standing::Lost;
}

void ControlPrivilege::keep(std::chrono::milliseconds period, std::chrono::milliseconds timeout,
                            OnRetaken onRetaken) {
    if (!state_ || state_->heartbeat.joinable()) return;
    state_->period = period;
    // A camera that gives no timeout is taken to allow three beats.
    state_->timeout = timeout.count() > 0 ? timeout : 3 * period;
    state_->onRetaken = std::move(onRetaken);
    State *s = state_.get();
    state_->heartbeat = std::jthread([s](std::stop_token stop) { s->run(std::move(stop)); });
}

}  // namespace orvyn::camera
