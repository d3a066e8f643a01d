// The node's end, once asked for: by SIGINT or SIGTERM, by the master (rosnode kill),
// or by the node itself. The bring-up and the cycle loop stop at it; the group's
// reconnections end with the group.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

namespace usros {

// Asks for the end. Safe in a signal handler.
void requestStop() noexcept;
// A bring-up's cancel flag: set once the end is asked for.
const std::atomic<bool>* stopFlag();
// Sleeps until `deadline` or the request, whichever comes first; whether it came.
bool sleepUntilStop(std::chrono::steady_clock::time_point deadline);
// Neither asked to end nor is ROS shutting down.
bool running();

// SIGINT and SIGTERM (roslaunch escalates to it) ask for the end.
void stopOnSignals();
// The master's shutdown request (rosnode kill, a node of the same name started) asks
// for the end at once, in place of roscpp's handler; needs a started node.
void takeShutdownRequests();

// ros::start() now, ros::shutdown() at the end: the node handles did not start ROS,
// so they do not end it.
class RosSession {
public:
    RosSession();
    ~RosSession();
    RosSession(const RosSession&) = delete;
    RosSession& operator=(const RosSession&) = delete;
};

// roscpp acts on a shutdown request on its poll thread at its next wake-up, up to
// 100 ms on: woken at once, ROS's teardown runs beside the node's own. Should ROS
// shut down in some way of its own, that ends the node too. Its end asks for the
// node's.
class ShutdownWatch {
public:
    ShutdownWatch();
    ~ShutdownWatch();
    ShutdownWatch(const ShutdownWatch&) = delete;
    ShutdownWatch& operator=(const ShutdownWatch&) = delete;

private:
    std::thread thread_;
};

}  // namespace usros
