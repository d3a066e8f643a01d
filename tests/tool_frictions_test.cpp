// What a first run on real hardware runs into: a silent port, a port this user may not
// open, and the library's chatter.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support.h"
#include "tool_support.h"

using ustest::lines;
using ustool::countOf;
using ustool::SimProcess;
using ustool::tool;
using ustool::Watched;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Exit 127: the tool could not be started as the unprivileged user.
constexpr int kCouldNotRun = 127;

// The tool as a user who is refused what root is not: root passes every permission
// check, so under root the child drops to nobody first.
ustest::ChildResult toolAsAUser(const std::vector<std::string>& args) {
    return ustest::runInChild([&] {
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
            _exit(kCouldNotRun);
        ustool::execProgram(ULTRASOUND_TOOL, args);
    });
}

const std::string kDialout =
    ": permission denied; add yourself to the dialout group (sudo usermod -aG dialout $USER) and log in again";

}  // namespace

// Without --timeout a silent port ends the run after the default 10 s with one line
// that says what happened and what to try; --timeout 0 still waits past that.
TEST(ToolFrictions, ASilentPortGivesUpAfterTenSecondsUnlessTimeoutIsZero) {
    SimProcess silent({"-n", "4", "--fault", "silent:100000,always"});
    // For ever: started first, so it has waited longer than the others when they are done.
    const pid_t forever = fork();
    if (forever == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        ustool::execProgram(ULTRASOUND_TOOL, {"measure", "-d", silent.path(3), "--timeout", "0"});
    }
    ASSERT_GT(forever, 0);
    const auto foreverStart = Clock::now();

    struct Case {
        std::vector<std::string> args;
        std::string device;
    };
    const Case cases[] = {
        {{"measure", "-d", silent.path(0)}, silent.path(0)},
        {{"group", "-s", "0:" + silent.path(1)}, silent.path(1)},
        {{"info", "-d", silent.path(2), "-q"}, silent.path(2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        const auto start = Clock::now();
        const auto r = tool(c.args);
        const double took = secondsSince(start);
        EXPECT_EQ(r.exitStatus, 1) << r.err;
        EXPECT_EQ(r.out, "");
        const auto said = lines(r.err);
        ASSERT_FALSE(said.empty());
        EXPECT_NE(said.back().find("no chip answered on " + c.device + " within 10 s"), std::string::npos) << r.err;
        EXPECT_NE(said.back().find("is the sensor powered and wired? --timeout 0 waits for ever"), std::string::npos)
            << r.err;
        EXPECT_EQ(countOf(r.err, "no chip answered"), 1u) << r.err;
        EXPECT_GE(took, 10.0 - 0.05);
        EXPECT_LT(took, 10.0 + 1.1 + 5.0);  // the time-out, one retry and a burn, generously
    }

    int status = 0;
    const double waited = secondsSince(foreverStart);
    EXPECT_EQ(waitpid(forever, &status, WNOHANG), 0) << "--timeout 0 gave up after " << waited << " s";
    kill(forever, SIGINT);
    ASSERT_EQ(waitpid(forever, &status, 0), forever);
    EXPECT_GT(waited, 10.0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 130);  // cancelled by the signal, not given up
}

// A port this user may not open says how to get access, in one line and exit 1, from
// every command that opens one and from scan. A terminal of mode 0 refuses anyone but root.
TEST(ToolFrictions, APermissionDeniedPortSaysHowToJoinTheDialoutGroup) {
    Watched port;
    ASSERT_EQ(chmod(port.path().c_str(), 0), 0);
    const std::string dev = port.path();
    const std::vector<std::string> commands[] = {
        {"measure", "-d", dev},
        {"measure", "-d", dev, "-v"},
        {"group", "-s", "0:" + dev},
        {"info", "-d", dev},
        {"scan", "--ports", dev},
    };
    for (const auto& args : commands) {
        SCOPED_TRACE(args.front() + " " + args.back());
        const auto r = toolAsAUser(args);
        if (r.exitStatus == kCouldNotRun) GTEST_SKIP() << "the tool cannot run as nobody here";
        EXPECT_EQ(r.exitStatus, 1) << r.err;
        const auto said = lines(r.err);
        ASSERT_FALSE(said.empty()) << r.err;
        EXPECT_EQ(said.back(), dev + kDialout) << r.err;
        EXPECT_EQ(countOf(r.err, "dialout group"), 1u) << r.err;
        EXPECT_EQ(countOf(r.err, "Permission denied"), 0u) << r.err;  // said once, in the tool's words
        EXPECT_FALSE(port.written());
    }
}

// scan names the first refused port and counts the rest, once for all.
TEST(ToolFrictions, ScanGivesOneDialoutHintForEveryRefusedPort) {
    Watched a, b;
    ASSERT_EQ(chmod(a.path().c_str(), 0), 0);
    ASSERT_EQ(chmod(b.path().c_str(), 0), 0);
    const auto r = toolAsAUser({"scan", "--ports", a.path(), "--ports", b.path()});
    if (r.exitStatus == kCouldNotRun) GTEST_SKIP() << "the tool cannot run as nobody here";
    EXPECT_EQ(r.exitStatus, 1) << r.err;
    EXPECT_EQ(countOf(r.out, "cannot open: Permission denied"), 2u) << r.out;
    const auto said = lines(r.err);
    ASSERT_EQ(said.size(), 1u) << r.err;
    EXPECT_NE(said[0].find(" and 1 more" + kDialout), std::string::npos) << r.err;
}
