#!/usr/bin/env bash
# Makes sure the Debian packages a build needs are installed: installs them when
# run as root, otherwise prints the one apt-get line to run.
# Usage: scripts/deps.sh [native|arm64|venv|py-arm64|ros|pkg|deb-arm64|plots|fresh|ros-arm64]...
set -euo pipefail

packages=(g++ cmake make pkg-config file libgtest-dev libgmock-dev googletest libcli11-dev nlohmann-json3-dev)
packages+=(python3-dev pybind11-dev python3-pytest)  # the Python module and its tests
packages+=(man-db bash-completion)  # the checks of the man pages and the completion
packages+=(dpkg-dev)  # dpkg-gensymbols: the check of the exported symbols
foreign=()
for extra in "$@"; do
    case "$extra" in
        native) ;;
        arm64) packages+=(g++-aarch64-linux-gnu qemu-user) ;;
        # The Python package built by pip in a fresh venv (scripts/python-venv-test.sh).
        venv) packages+=(python3-venv) ;;
        # The arm64 Python module: the target's headers for the cross build, and qemu to run
        # Debian's arm64 interpreter (scripts/python-arm64-test.sh); dpkg learns arm64 first.
        py-arm64) packages+=(libpython3-dev:arm64 qemu-user file)
                  foreign+=(arm64) ;;
        # The ROS node: roscpp, tf2_ros and the messages to build it, a master, rospy and rostopic to test it,
        # catkin, catkin-tools (catkin build), rosbash (rosrun) and rospack-tools to build and run it as a
        # catkin package, catkin-lint for scripts/ros-lint.sh.
        ros) packages+=(ros-core libroscpp-dev libsensor-msgs-dev libdiagnostic-msgs-dev libdiagnostic-updater-dev
                        libdynamic-reconfigure-config-init-mutex-dev python3-dynamic-reconfigure python3-rospy
                        python3-rostopic python3-sensor-msgs python3-diagnostic-msgs
                        libtf2-ros-dev libgeometry-msgs-dev python3-geometry-msgs python3-tf2-msgs python3-yaml
                        catkin catkin-tools catkin-lint rosbash rospack-tools tf2-tools python3-tf2-ros) ;;
        # The packages: debhelper and dh-python build them (scripts/package.sh); their checks: Debian's
        # lintian, man pages rendered by man, the completion under bash-completion.
        pkg) packages+=(debhelper dh-python lintian man-db groff-base bash-completion dpkg-dev fakeroot) ;;
        # The arm64 packages (scripts/package.sh arm64): dpkg-shlibdeps reads the target's C++ runtime from multiarch.
        deb-arm64) packages+=(libc6:arm64 libgcc-s1:arm64 libstdc++6:arm64)
                   foreign+=(arm64) ;;
        # The docs' plots (scripts/plots.sh): gnuplot draws them, Python joins the tool's and the simulator's logs.
        plots) packages+=(gnuplot-nox python3) ;;
        # The packages installed on a fresh Debian 12 root (scripts/fresh-root-test.sh): mmdebstrap makes it.
        fresh) packages+=(mmdebstrap debian-archive-keyring) ;;
        # The ROS node built and run in an arm64 Debian root under qemu (scripts/ros-arm64.sh).
        ros-arm64) packages+=(mmdebstrap arch-test qemu-user-static binfmt-support file python3 dpkg-dev) ;;
        *) echo "deps.sh: unknown set '$extra'" >&2; exit 2 ;;
    esac
done

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
    echo "Installing: ${missing[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    for arch in "${foreign[@]}"; do
        dpkg --print-foreign-architectures | grep -qx "$arch" || dpkg --add-architecture "$arch"
    done
    apt-get update -q >&2
    apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
else
    echo "Missing Debian packages. Run:" >&2
    for arch in "${foreign[@]}"; do
        dpkg --print-foreign-architectures | grep -qx "$arch" ||
            echo "  sudo dpkg --add-architecture $arch && sudo apt-get update" >&2
    done
    echo "  sudo apt-get install -y ${missing[*]}" >&2
    exit 1
fi
