// The node's settings from its private parameters at the start, and from
// dynamic_reconfigure while it runs; their checks are node_logic's validate().
#pragma once

#include <ros/node_handle.h>

#include <mutex>
#include <optional>

#include "node_logic.h"
#include "ultrasound/UltrasoundConfig.h"

namespace usros {

// The configuration from the private parameters; nothing, after a FATAL line for each
// problem, if it cannot be used.
std::optional<NodeConfig> configuration(const ros::NodeHandle& pnh);

// The settings dynamic_reconfigure changes: checked on the spinner's thread (a bad
// combination is refused and the request answered with the settings in force),
// taken up by the cycle loop at its next cycle.
class Tuning {
public:
    explicit Tuning(const NodeConfig& start) : accepted_(start) {}

    void reconfigure(ultrasound::UltrasoundConfig& c);
    // The settings accepted since the last call, if any.
    std::optional<NodeConfig> take();

private:
    std::mutex mutex_;
    NodeConfig accepted_;
    std::optional<NodeConfig> pending_;
};

}  // namespace usros
