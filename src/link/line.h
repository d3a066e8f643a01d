// The chip's line settings, for the library's ports and the simulator's host side alike.
#pragma once

#include <termios.h>

#include "protocol.h"

namespace usline {

static_assert(usproto::kBaud == 115200, "the speed below is the protocol's");

inline void setSpeed(termios& t) {
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
}

// Raw in every respect, whatever an earlier program left set: no stripped bit 7, no
// CR/NL translation, no break or parity marks, no flow control; 8 data bits, no
// parity, two stop bits, at the protocol's speed. Leaves VMIN and VTIME to the caller.
inline void makeRaw(termios& t) {
    cfmakeraw(&t);
    setSpeed(t);
    t.c_iflag &= ~(INPCK | ICRNL | IXON | IXANY | IXOFF);
    t.c_iflag |= IGNPAR;
    t.c_cflag &= ~(CSIZE | PARENB | CRTSCTS);
    t.c_cflag |= CS8 | CSTOPB | CREAD | CLOCAL;
    t.c_oflag &= ~(OPOST | ONLCR);
    t.c_lflag &= ~(ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN);
}

}  // namespace usline
