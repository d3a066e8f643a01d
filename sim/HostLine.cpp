/*
 * Opens a chip's terminal for a host-side caller and switches it to raw mode.
 */
#include "HostLine.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "line.h"

namespace ussim {

int openHostLine(const std::string& path, int vmin) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    termios t{};
    tcgetattr(fd, &t);
    usline::makeRaw(t);
    t.c_cc[VMIN] = static_cast<cc_t>(vmin);
    // No timer, so VMIN alone sets how long a read waits.
    t.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &t);
    return fd;
}

}  // namespace ussim
