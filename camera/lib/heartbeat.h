// Keeps control of an open camera: reads CCP every period on the camera's own client, from a thread
// that the destructor stops and joins.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "lib/gvcp_client.h"

namespace orvyn::camera {

class Heartbeat {
public:
    Heartbeat(GvcpClient &client, std::chrono::milliseconds period);
    ~Heartbeat();
    Heartbeat(const Heartbeat &) = delete;
    Heartbeat &operator=(const Heartbeat &) = delete;

    // True once the camera reported that this program no longer controls it.
    bool controlLost() const { return lost_; }

private:
    void run();

    GvcpClient &client_;
    std::chrono::milliseconds period_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::atomic<bool> lost_{false};
    std::thread thread_;
};

}  // namespace orvyn::camera
