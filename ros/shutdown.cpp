#include "shutdown.h"

#include <ros/poll_manager.h>
#include <ros/ros.h>
#include <ros/xmlrpc_manager.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <string>

namespace usros {

namespace {

// The request: an atomic store, roscpp's own request (a plain store, all its SIGINT
// handler does) and a write(2), so that it may come from a signal handler.
class Stop {
public:
    Stop() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~Stop() {
        if (fd_ >= 0) close(fd_);
    }
    Stop(const Stop&) = delete;
    Stop& operator=(const Stop&) = delete;

    void request() noexcept {
        flag_.store(true);
        ros::requestShutdown();
        const std::uint64_t one = 1;
        if (write(fd_, &one, sizeof one) < 0) {
            // Full or missing: waitUntil() still sees the flag within a slice.
        }
    }
    bool requested() const { return flag_.load(); }
    const std::atomic<bool>* flag() const { return &flag_; }

    bool waitUntil(std::chrono::steady_clock::time_point deadline) const {
        using namespace std::chrono;
        for (;;) {
            if (requested()) return true;
            const auto now = steady_clock::now();
            if (now >= deadline) return false;
            // Rounded up, so that a wait never ends just short of the deadline and spins.
            const auto left = duration_cast<milliseconds>(deadline - now) + milliseconds(1);
            pollfd p{fd_, POLLIN, 0};
            poll(&p, 1, static_cast<int>(std::min(left, milliseconds(100)).count()));
        }
    }

private:
    static_assert(std::atomic<bool>::is_always_lock_free, "set in a signal handler");
    std::atomic<bool> flag_{false};
    int fd_;  // readable once requested: never read
};

Stop g_stop;

void onSignal(int) { g_stop.request(); }

}  // namespace

void requestStop() noexcept { g_stop.request(); }

const std::atomic<bool>* stopFlag() { return g_stop.flag(); }

bool sleepUntilStop(std::chrono::steady_clock::time_point deadline) { return g_stop.waitUntil(deadline); }

bool running() { return !g_stop.requested() && !ros::isShuttingDown(); }

void stopOnSignals() {
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
}

// roscpp's handler only requests ROS's shutdown: the node heard of it only once ROS
// was shutting down, up to 100 ms later, and then ended in 115-220 ms instead of
// 115-120. As a signal, the request now ends the node's waits.
void takeShutdownRequests() {
    ros::XMLRPCManager& xmlrpc = *ros::XMLRPCManager::instance();
    xmlrpc.unbind("shutdown");
    xmlrpc.bind("shutdown", [](XmlRpc::XmlRpcValue& params, XmlRpc::XmlRpcValue& result) {
        std::string reason;
        if (params.getType() == XmlRpc::XmlRpcValue::TypeArray && params.size() > 1 &&
            params[1].getType() == XmlRpc::XmlRpcValue::TypeString)
            reason = static_cast<std::string>(params[1]);
        ROS_WARN("shutdown requested: %s", reason.c_str());
        g_stop.request();
        result = ros::xmlrpc::responseInt(1, "", 0);
    });
}

RosSession::RosSession() { ros::start(); }

RosSession::~RosSession() { ros::shutdown(); }

ShutdownWatch::ShutdownWatch()
    : thread_([] {
          while (!g_stop.waitUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(100)))
              if (ros::isShuttingDown()) g_stop.request();
          ros::PollManager::instance()->getPollSet().signal();
      }) {}

ShutdownWatch::~ShutdownWatch() {
    g_stop.request();
    thread_.join();
}

}  // namespace usros
