// The node's settings from its private parameters at the start, and from
// dynamic_reconfigure while it runs; their checks are node_logic's validate().
#pragma once

#include <ros/node_handle.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "node_logic.h"
#include "ultrasound_driver/UltrasoundConfig.h"

namespace usros {

// The configuration from the private parameters; nothing, after a FATAL line for each
// problem, if it cannot be used.
std::optional<NodeConfig> configuration(const ros::NodeHandle& pnh);

// Gives `group` the schedule of `firing`; the library's reason when it refuses it.
std::optional<std::string> applyFiring(ultrasound::Group& group, const FiringConfig& firing);

// The settings dynamic_reconfigure changes: checked on the spinner's thread (a bad
// combination is refused and the request answered with the settings in force),
// taken up by the cycle loop at its next cycle. A new firing schedule only the library
// can judge, and only on the thread that measures: the request waits for that thread's
// next take(), between cycles, and is answered with its verdict.
class Tuning {
public:
    // On the thread that measures with `group`.
    Tuning(const NodeConfig& start, ultrasound::Group& group)
        : accepted_(start), group_(group), measuring_(std::this_thread::get_id()) {}

    void reconfigure(ultrasound_driver::UltrasoundConfig& c);
    // On the measuring thread, between cycles: a schedule asked for is tried on the group;
    // the settings accepted since the last call, if any.
    std::optional<NodeConfig> take();
    // The measuring thread is done: a schedule asked for is refused from now on.
    void close();

private:
    // `next` with its new schedule tried by the measuring thread; the reason it was refused.
    std::optional<std::string> tryFiring(const NodeConfig& next, std::unique_lock<std::mutex>& lock);

    std::mutex mutex_;
    std::condition_variable answered_;
    NodeConfig accepted_;
    std::optional<NodeConfig> pending_;
    ultrasound::Group& group_;
    const std::thread::id measuring_;
    std::optional<NodeConfig> asked_;        // waiting for take()
    std::optional<std::optional<std::string>> verdict_;  // take()'s answer to it
    bool closed_ = false;
};

}  // namespace usros
