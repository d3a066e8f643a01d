// ultrasound_node: publishes every sensor of a group as sensor_msgs/Range on
// range/<frame_id> and their health on /diagnostics. The group brings lost sensors
// back by itself; the decisions are made in node_logic; the node's files only speak
// ROS 1: parameters, publishing, the cycle (cycle), the end (shutdown) and the
// master's restarts (master_watch).
#include <ros/ros.h>

#include <ultrasound/ultrasound.h>

#include "cycle.h"
#include "node_logic.h"
#include "shutdown.h"

namespace {

// The library's lines in ROS's log while it lives.
class LibraryLines {
public:
    LibraryLines() {
        ultrasound::Log::setHandler([](const ultrasound::LogLine& line) {
            if (usros::libraryLog(line) == usros::LibraryLog::ThrottledWarn) {
                ROS_WARN_STREAM_THROTTLE(5.0, "library: " << line.text);
            } else {
                ROS_DEBUG_STREAM("library: " << line.text);
            }
        });
    }
    ~LibraryLines() { ultrasound::Log::setHandler({}); }
    LibraryLines(const LibraryLines&) = delete;
    LibraryLines& operator=(const LibraryLines&) = delete;
};

}  // namespace

int main(int argc, char** argv) {
    ros::init(argc, argv, "ultrasound", ros::init_options::NoSigintHandler);
    usros::stopOnSignals();
    // Before the node handles: the shutdown handler is bound on a started node.
    const usros::RosSession session;
    usros::takeShutdownRequests();
    const LibraryLines lines;
    const usros::ShutdownWatch watch;
    return usros::run();  // the sensors are closed and the group's reconnections joined in it
}
