// The node's work: the sensors brought up as one group, then a cycle of readings
// published at the configured rate, until the end is asked for.
#pragma once

namespace usros {

// Reads the parameters, brings the sensors up and publishes until the end; the exit
// status: 1 when the parameters or the bring-up fail, 0 otherwise.
int run();

}  // namespace usros
