/*
 * Opens a terminal without making it the controlling one, puts it in raw mode with modem control
 * lines ignored, and leaves the open descriptor to the caller.
 */
#include "HostLine.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace ussim {

int openHostLine(const std::string& path, int vmin) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    t.c_cflag |= CSTOPB | CLOCAL | CREAD;
    t.c_cc[VMIN] = static_cast<cc_t>(vmin);
    t.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &t);
    return fd;
}

}  // namespace ussim
