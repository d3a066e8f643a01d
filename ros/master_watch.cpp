#include "master_watch.h"

#include <ros/connection_manager.h>
#include <ros/master.h>
#include <ros/network.h>
#include <ros/publication.h>
#include <ros/ros.h>
#include <ros/service_manager.h>
#include <ros/topic_manager.h>
#include <ros/xmlrpc_manager.h>

#include <set>
#include <utility>

namespace usros {

namespace {

using V = XmlRpc::XmlRpcValue;

V call(const char* method, V args, bool& ok) {
    V response, payload;
    ok = ros::master::execute(method, args, response, payload, false);
    return response;
}

// (topic, type) of each publication roscpp holds now.
std::vector<std::pair<std::string, std::string>> publications() {
    std::vector<std::string> topics;
    ros::TopicManager::instance()->getAdvertisedTopics(topics);
    std::vector<std::pair<std::string, std::string>> typed;
    for (const std::string& t : topics)
        if (const ros::PublicationPtr p = ros::TopicManager::instance()->lookupPublication(t))
            typed.emplace_back(t, p->getDataType());
    return typed;
}

// The names in `of` ([name, [node, ...]] each) that list this node.
std::set<std::string> listing(V& of) {
    std::set<std::string> names;
    if (of.getType() != V::TypeArray) return names;
    for (int i = 0; i < of.size(); ++i) {
        V& entry = of[i];
        if (entry.getType() != V::TypeArray || entry.size() < 2 || entry[0].getType() != V::TypeString ||
            entry[1].getType() != V::TypeArray)
            continue;
        for (int j = 0; j < entry[1].size(); ++j)
            if (entry[1][j].getType() == V::TypeString && static_cast<std::string>(entry[1][j]) == ros::this_node::getName())
                names.insert(static_cast<std::string>(entry[0]));
    }
    return names;
}

// Where roscpp's advertiseService() says its services are.
std::string serviceUri() {
    return "rosrpc://" + ros::network::getHost() + ":" + std::to_string(ros::ConnectionManager::instance()->getTCPPort());
}

}  // namespace

MasterWatch::MasterWatch(ros::NodeHandle& nh, std::vector<std::string> services, double period)
    : services_(std::move(services)),
      timer_(nh.createWallTimer(ros::WallDuration(period), [this](const ros::WallTimerEvent&) { check(); })) {}

// Whatever roscpp holds and the master lacks is registered: all of it with a master
// started anew, and what was registered with the old one alone when the new one came
// up while the node was still advertising.
void MasterWatch::check() {
    const std::string& me = ros::this_node::getName();
    V args;
    args[0] = me;
    bool ok = false;
    V state = call("getSystemState", args, ok);
    // No answer is a master away (or not yet back): ask again later.
    if (!ok || state.getType() != V::TypeArray || state.size() < 3 || state[2].getType() != V::TypeArray ||
        state[2].size() < 3)
        return;
    const std::set<std::string> published = listing(state[2][0]), provided = listing(state[2][2]);
    const std::string api = ros::XMLRPCManager::instance()->getServerURI();
    std::size_t registered = 0, missing = 0;
    // registerPublisher and registerService take (caller, name, type or address, caller's API).
    auto reRegister = [&](const char* method, const std::string& name, const std::string& what) {
        V reg;
        reg[0] = me;
        reg[1] = name;
        reg[2] = what;
        reg[3] = api;
        ++missing;
        call(method, reg, ok);
        registered += ok;
    };
    for (const auto& [topic, type] : publications())
        if (!published.count(topic)) reRegister("registerPublisher", topic, type);
    const std::string uri = serviceUri();
    for (const std::string& name : services_)
        if (!provided.count(name) && ros::ServiceManager::instance()->lookupServicePublication(name))
            reRegister("registerService", name, uri);
    if (missing == 0) return;
    if (registered < missing)
        ROS_WARN("the master at %s lacks %zu of the node's topics and services: %zu registered again, retrying",
                 ros::master::getURI().c_str(), missing, registered);
    else
        ROS_INFO("the master at %s lacked %zu of the node's topics and services: registered again",
                 ros::master::getURI().c_str(), missing);
}

}  // namespace usros
