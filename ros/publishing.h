// What the node publishes: each sensor's sensor_msgs/Range on range/<frame_id>, and
// every sensor's health in one diagnostic_msgs/DiagnosticArray on /diagnostics.
#pragma once

#include <ros/node_handle.h>
#include <ros/publisher.h>

#include <tf2_ros/static_transform_broadcaster.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "node_logic.h"

namespace usros {

struct Channel;  // one sensor's topic and record

// Every sensor's pose as a transform from ~base_frame to its frame_id, in one message on
// /tf_static, latched for as long as the broadcaster lives.
std::unique_ptr<tf2_ros::StaticTransformBroadcaster> publishPoses(const NodeConfig& config);

class Outputs {
public:
    using clock = std::chrono::steady_clock;

    // Advertises the topics; the first cycle publishes diagnostics.
    Outputs(ros::NodeHandle& nh, const NodeConfig& config);
    ~Outputs();
    Outputs(const Outputs&) = delete;
    Outputs& operator=(const Outputs&) = delete;

    // A cycle's readings, read at `now`: published as ranges with `ranges` (a cycle
    // may go unpublished) and added to each sensor's record; the diagnostics published
    // when due, and at once when a sensor's level changed.
    void publish(const NodeConfig& config, const ultrasound::Group& group,
                 const std::vector<ultrasound::Reading>& readings, clock::time_point now, bool ranges);
    // The messages and rate checks from `next` on, `live` being the settings until now.
    void retune(const NodeConfig& next, const NodeConfig& live);
    std::size_t size() const;

private:
    bool publishRanges(const NodeConfig& config, const ultrasound::Group& group,
                       const std::vector<ultrasound::Reading>& readings, clock::time_point now);
    void publishDiagnostics(const NodeConfig& config, const ultrasound::Group& group, bool checkStamps,
                            bool checkRates);

    std::vector<Channel> channels_;
    ros::Publisher diagnostics_;
    const std::string prefix_;  // of each status's name
    const clock::duration diagnosticPeriod_;
    clock::time_point nextDiagnostics_;
    const clock::time_point checkRatesFrom_;
    std::size_t stampSets_ = 1;  // the firing sets the stamp checks' bound is for
};

}  // namespace usros
