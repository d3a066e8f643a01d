// A user's own ROS 1 node on the installed SDK. ROS 1's message headers need C++17
// (they do not compile as C++20), so this builds at C++17 like any ROS 1 package.
// Usage: ros_range DEVICE            publishes the sensor as sensor_msgs/Range on "range"
//        ros_range DEVICE --print    one reading as a Range message on standard output, no master
#include <UltraSound.h>
#include <ros/ros.h>
#include <sensor_msgs/Range.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

static_assert(__cplusplus == 201703L, "a ROS 1 node is built as C++17");

namespace {

sensor_msgs::Range toRange(const UltraSoundReading& reading, const std::string& frame) {
    sensor_msgs::Range msg;
    msg.header.stamp = ros::Time::now();
    msg.header.frame_id = frame;
    msg.radiation_type = sensor_msgs::Range::ULTRASOUND;
    msg.field_of_view = 0.5F;
    msg.min_range = 0.0F;
    msg.max_range = static_cast<float>(UltraSound::kValidLimit);
    if (reading.valid()) {
        msg.range = static_cast<float>(reading.distance);
    } else if (reading.measured()) {
        msg.range = std::numeric_limits<float>::infinity();  // nothing within reach
    } else {
        msg.range = std::numeric_limits<float>::quiet_NaN();  // no answer this time
    }
    return msg;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace std::chrono_literals;
    if (argc < 2 || argv[1][0] == '-') {
        std::fprintf(stderr, "usage: ros_range DEVICE [--print]\n");
        return 2;
    }
    const std::string device = argv[1];
    const bool print = argc > 2 && std::strcmp(argv[2], "--print") == 0;
    if (!print) {
        ros::init(argc, argv, "ros_range");  // before the bring-up: it takes ROS's own arguments
    }

    std::string why;
    std::unique_ptr<UltraSound> sensor = UltraSound::connect(0, device, 3s, &why);
    if (!sensor) {
        std::fprintf(stderr, "ros_range: no sensor: %s\n", why.c_str());
        return 1;
    }

    if (print) {
        ros::Time::init();  // wall-clock stamps without a master
        const sensor_msgs::Range msg = toRange(sensor->measure(), "sonar");
        std::printf("frame_id: %s\nrange: %.3f m\n", msg.header.frame_id.c_str(), msg.range);
        return 0;
    }

    ros::NodeHandle node;
    ros::Publisher publisher = node.advertise<sensor_msgs::Range>("range", 10);
    ros::Rate rate(10.0);
    while (ros::ok()) {
        const UltraSoundReading reading = sensor->measure();
        publisher.publish(toRange(reading, "sonar"));
        if (reading.status == UltraSoundStatus::LineLost) {
            sensor->reconnect(1s, &why);
        }
        ros::spinOnce();
        rate.sleep();
    }
    return 0;
}
