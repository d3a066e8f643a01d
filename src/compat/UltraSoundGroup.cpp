// UltraSoundGroup: the first interface's group, a thin layer over the core's.
#include "convert.h"
#include "group.h"
#include "sensor.h"

// Programs built against 1.0 allocate the class: its size stays.
static_assert(sizeof(void*) != 8 || sizeof(UltraSoundGroup) == 96);

// The pointers are borrowed and keep the order of sensors, so index i means the same member here
// and in the core group. They are good only while the sensors live.
std::vector<uscore::Sensor*> UltraSoundGroup::memberCores() const {
    std::vector<uscore::Sensor*> cores;
    for (const auto& s : sensors) cores.push_back(s->core.get());
    return cores;
}

UltraSoundGroup::UltraSoundGroup() = default;

// The members' cores make the group; the sensors stay this object's.
void UltraSoundGroup::adopt(std::vector<std::unique_ptr<UltraSound>> members) {
    for (auto& s : members)
        if (s) sensors.push_back(std::move(s));  // an empty pointer is no sensor
    // Made last, because the core group sizes its distances and valid flags from the list it is
    // given; a sensor added afterwards would not be part of it.
    core = std::make_unique<uscore::Group>(memberCores());
}

UltraSoundGroup::UltraSoundGroup(std::vector<std::unique_ptr<UltraSound>> sensorList) { adopt(std::move(sensorList)); }

UltraSoundGroup::UltraSoundGroup(std::vector<unsigned char> positionIDs) {
    std::vector<std::unique_ptr<UltraSound>> members;
    // Each constructor brings its sensor up before the next starts, so the waits add up; connect()
    // brings them up side by side.
    for (unsigned char id : positionIDs) members.push_back(std::make_unique<UltraSound>(id));
    adopt(std::move(members));
}

UltraSoundGroup::UltraSoundGroup(std::initializer_list<unsigned char> positionIDs)
    : UltraSoundGroup(std::vector<unsigned char>(positionIDs)) {}

UltraSoundGroup::UltraSoundGroup(std::vector<std::pair<unsigned char, std::string>> sensorList) {
    std::vector<std::unique_ptr<UltraSound>> members;
    for (const auto& [id, device] : sensorList) members.push_back(std::make_unique<UltraSound>(id, device));
    adopt(std::move(members));
}

UltraSoundGroup::~UltraSoundGroup() { core.reset(); }  // its reconnection ends before the sensors go

std::unique_ptr<UltraSoundGroup> UltraSoundGroup::connect(std::vector<std::pair<unsigned char, std::string>> list,
                                                          const UltraSoundConnectOptions& options,
                                                          UltraSoundError* error) {
    std::unique_ptr<UltraSoundGroup> group(new UltraSoundGroup());
    std::vector<std::string> devices;
    for (auto& [id, device] : list) {
        // Only built here, not opened: the core's connect() does the bring-up, with one thread for
        // each sensor.
        group->sensors.push_back(std::unique_ptr<UltraSound>(new UltraSound(id, UltraSound::Unopened{})));
        // Both vectors grow together, so devices[i] belongs to sensors[i]. The list is this call's
        // own copy and may be emptied.
        devices.push_back(std::move(device));
    }
    ultrasound::Error e;
    // Null comes back only if requireAll is set and a member failed. Without it, a failed member
    // is in the group but starts away. On null, the sensors that did come up go with the group
    // object.
    group->core = uscore::Group::connect(group->memberCores(), devices, uscompat::toCore(options), &e);
    if (group->core) return group;
    if (error) *error = uscompat::toOld(e);
    return nullptr;
}

std::unique_ptr<UltraSoundGroup> UltraSoundGroup::connect(std::vector<std::pair<unsigned char, std::string>> list,
                                                          std::chrono::milliseconds timeout, std::string* error) {
    UltraSoundConnectOptions options;
    options.timeout = timeout;
    return connect(std::move(list), options, error);
}

std::unique_ptr<UltraSoundGroup> UltraSoundGroup::connect(std::vector<std::pair<unsigned char, std::string>> list,
                                                          const UltraSoundConnectOptions& options, std::string* error) {
    // Moving the list inside the lambda works because withMessage() calls it exactly once.
    return uscompat::withMessage(error, [&](UltraSoundError* e) { return connect(std::move(list), options, e); });
}

std::vector<double> UltraSoundGroup::getDistance() {
    // The cycle's readings are dropped, but it also updates the distances returned next and the
    // flags behind getValid(). Those flags therefore belong to the latest cycle and are all false
    // before the first.
    core->cycle();
    return core->distances();
}

std::vector<bool> UltraSoundGroup::getValid() const { return core->valid(); }

std::vector<UltraSoundReading> UltraSoundGroup::measure() {
    const std::vector<ultrasound::Reading> readings = core->cycle();
    std::vector<UltraSoundReading> out;
    // Read after the cycle, so distances()[i] is the value that toOld() needs for a member without
    // an echo.
    for (std::size_t i = 0; i < readings.size(); ++i) out.push_back(uscompat::toOld(readings[i], core->distances()[i]));
    return out;
}

std::size_t UltraSoundGroup::size() const { return sensors.size(); }

// at() throws std::out_of_range for a bad index. The group still owns the sensor.
UltraSound& UltraSoundGroup::sensor(std::size_t i) { return *sensors.at(i); }

// A member that is away gets the temperature when it rejoins, not now.
void UltraSoundGroup::setAirTemperature(double celsius) { core->setAirTemperature(celsius); }

void UltraSoundGroup::setAutoReconnect(bool on, std::chrono::milliseconds retryEvery) {
    // Starts from fresh options, so whatever an earlier call set besides these two values is lost,
    // and attempts under way end.
    core->setAutoReconnect(on, retryEvery);
}

// May also turn reconnection off: options.autoReconnect decides.
void UltraSoundGroup::setAutoReconnect(const UltraSoundConnectOptions& options) {
    core->setReconnection(uscompat::toCore(options));
}

// False as soon as the line is up again, even before the next cycle lets the member rejoin.
bool UltraSoundGroup::away(std::size_t i) const { return core->away(i); }

UltraSoundError UltraSoundGroup::awayReason(std::size_t i) const {
    const std::optional<ultrasound::Error> why = core->awayReason(i);
    // A member that is not away gives a default error, so ask away() to tell the cases apart.
    return why ? uscompat::toOld(*why) : UltraSoundError{};
}
