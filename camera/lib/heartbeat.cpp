// Heartbeat thread of an open camera.
#include "lib/heartbeat.h"

#include "lib/log.h"
#include "protocol/registers.h"

namespace orvyn::camera {

Heartbeat::Heartbeat(GvcpClient &client, std::chrono::milliseconds period)
    : client_(client), period_(period), thread_([this] { run(); }) {}

Heartbeat::~Heartbeat() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void Heartbeat::run() {
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, period_, [this] { return stop_; })) {
        lock.unlock();
        std::uint32_t ccp = 0;
        // One short try: the next beat comes soon, and a closing camera must not wait on it.
        auto r = client_.readRegister(protocol::reg::CCP, ccp, {1, client_.defaultAttempts().timeout});
        if (r && (ccp & (protocol::reg::CCP_CONTROL | protocol::reg::CCP_EXCLUSIVE)) == 0 && !lost_) {
            lost_ = true;
            logWarn(LogArea::Control, "camera %s: control lost", formatIpv4(client_.camera().ip).c_str());
        }
        lock.lock();
    }
}

}  // namespace orvyn::camera
