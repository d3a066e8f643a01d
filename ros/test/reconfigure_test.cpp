// dynamic_reconfigure's ranges and defaults, as the header generated from
// cfg/Ultrasound.cfg has them, against the node's own: drifted apart, dynparam would
// clamp a value the node takes to another, or offer one it refuses, and the server's
// first call would change a setting nobody gave.
#include <gtest/gtest.h>

#include "node_logic.h"
#include "ultrasound_driver/UltrasoundConfig.h"

namespace {

using Config = ultrasound_driver::UltrasoundConfig;

TEST(Reconfigure, RangesAreTheNodesBounds) {
    const Config& min = Config::__getMin__();
    const Config& max = Config::__getMax__();
    EXPECT_EQ(min.air_temperature, ultrasound::kMinAirTemperature);
    EXPECT_EQ(max.air_temperature, ultrasound::kMaxAirTemperature);
    EXPECT_EQ(min.rate, 0.0);  // back to back
    EXPECT_EQ(max.rate, usros::kRateBounds.max);
    EXPECT_EQ(min.min_range, 0.0);
    // min_range stays below the limit: the node refuses the limit itself.
    EXPECT_EQ(max.min_range, ultrasound::kValidLimit);
    EXPECT_EQ(max.max_range, ultrasound::kValidLimit);
    EXPECT_EQ(min.max_range, 0.0);  // each sensor's reach
    EXPECT_GT(min.field_of_view, 0.0);
    // Each end the server lets through that the node's bounds include, it accepts.
    usros::NodeConfig c;
    c.sensors = {{0, "/dev/ttyTHS1", "sonar", {}, {}}};
    for (const Config* end : {&min, &max}) {
        c.airTemperature = end->air_temperature;
        c.fieldOfView = end->field_of_view;
        c.maxRange = end->max_range;
        EXPECT_TRUE(usros::validate(c).empty()) << usros::validate(c).front();
    }
}

TEST(Reconfigure, DefaultsAreTheNodes) {
    const Config& d = Config::__getDefault__();
    const usros::NodeConfig c;
    EXPECT_EQ(d.rate, c.rate);
    EXPECT_EQ(d.use_air_temperature, c.airTemperature.has_value());
    EXPECT_TRUE(ultrasound::validAirTemperature(d.air_temperature));
    EXPECT_EQ(d.field_of_view, c.fieldOfView);
    EXPECT_EQ(d.min_range, c.minRange);
    EXPECT_EQ(d.max_range, c.maxRange);
    EXPECT_EQ(usros::noEchoFromName(d.no_echo_range), c.noEcho);
    EXPECT_EQ(usros::scheduleFromName(d.firing), c.firing.schedule);
    EXPECT_EQ(usros::parseFiringSets(d.firing_sets, nullptr), c.firing.sets);
}

// Each schedule the server offers is one the node takes, under the same name.
TEST(Reconfigure, FiringChoicesAreTheNodesSchedules) {
    for (const char* offered : {ultrasound_driver::Ultrasound_staggered, ultrasound_driver::Ultrasound_one_at_a_time,
                                ultrasound_driver::Ultrasound_sets, ultrasound_driver::Ultrasound_ring}) {
        const std::optional<usros::Schedule> s = usros::scheduleFromName(offered);
        ASSERT_TRUE(s) << offered;
        EXPECT_STREQ(usros::scheduleName(*s), offered);
    }
}

}  // namespace
