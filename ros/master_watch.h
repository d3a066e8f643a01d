// roscpp registers with the master once, at advertise() and advertiseService(): a
// master started anew (roscore restarted) knows nothing of this node, and clients on
// it never find its topics or services (dynparam, rosservice call get_loggers).
#pragma once

#include <ros/node_handle.h>
#include <ros/wall_timer.h>

#include <string>
#include <vector>

namespace usros {

// Asked now and then, a master that answers but lacks any of the node's topics or
// services gets those again, as roscpp registered them, without dropping the
// publishers, so subscribers already connected keep their link. The publications are
// roscpp's own list; roscpp lists no services, so they are named, and each one roscpp
// holds is registered. The node subscribes to nothing: no subscriptions to register.
class MasterWatch {
public:
    // `services`: the names of the node's services; `period`: of the check, in seconds.
    MasterWatch(ros::NodeHandle& nh, std::vector<std::string> services, double period);

private:
    void check();

    std::vector<std::string> services_;
    ros::WallTimer timer_;
};

}  // namespace usros
