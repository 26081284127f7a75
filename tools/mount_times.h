// The times the mount shows. The image keeps none, so the mount keeps them in memory for
// its own life: every node starts at the time of the mount, and what programs set or
// change (touch, cp -p, tar x, writes, new names) holds until the unmount, when it goes.
#pragma once
#include <ctime>
#include <map>
#include <string>

namespace tools {

struct NodeTimes {
    timespec access{};
    timespec modify{};
    timespec change{};
};

class TimeTable {
  public:
    explicit TimeTable(timespec start);

    // The times of the node at path: those set or changed since the mount, else the mount's.
    NodeTimes of(const std::string& path) const;
    void set(const std::string& path, const NodeTimes& times);
    // The node's contents changed now (modification and change time), or only its
    // attributes (change time).
    void contentsChanged(const std::string& path);
    void attributesChanged(const std::string& path);
    // A node made now: all three times are now, and its folder's contents changed.
    void made(const std::string& path);
    // A node and everything below it went, or moved to another path.
    void removed(const std::string& path);
    void renamed(const std::string& from, const std::string& to);

    static timespec now();

  private:
    NodeTimes& entry(const std::string& path);

    timespec start_;
    std::map<std::string, NodeTimes> times_;
};

}  // namespace tools
