/*
 * Keeps times by path for the nodes that something has touched and answers for the rest with the
 * start time. The map is sorted, so paths with a common beginning lie together and removed and
 * renamed scan just that stretch. Adding or taking away a name also marks the folder it lies in.
 */
#include "tools/mount_times.h"

#include <vector>

#include "tools/mount_rules.h"

namespace tools {

TimeTable::TimeTable(timespec start) : start_(start) {}

timespec TimeTable::now() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return t;
}

NodeTimes TimeTable::of(const std::string& path) const {
    auto it = times_.find(path);
    return it != times_.end() ? it->second : NodeTimes{start_, start_, start_};
}

NodeTimes& TimeTable::entry(const std::string& path) {
    auto [it, added] = times_.try_emplace(path, NodeTimes{start_, start_, start_});
    return it->second;
}

void TimeTable::set(const std::string& path, const NodeTimes& times) {
    entry(path) = times;
}

void TimeTable::contentsChanged(const std::string& path) {
    NodeTimes& t = entry(path);
    t.modify = t.change = now();
}

void TimeTable::attributesChanged(const std::string& path) {
    entry(path).change = now();
}

void TimeTable::made(const std::string& path) {
    timespec t = now();
    entry(path) = NodeTimes{t, t, t};
    contentsChanged(mountrules::parentOf(path));
}

void TimeTable::removed(const std::string& path) {
    // The stretch can hold neighbours too: "/a-x" sorts between "/a" and "/a/b". They are stepped
    // over, not taken as the end.
    for (auto it = times_.lower_bound(path);
         it != times_.end() && it->first.compare(0, path.size(), path) == 0;) {
        it = mountrules::atOrBelow(it->first, path) ? times_.erase(it) : std::next(it);
    }
    contentsChanged(mountrules::parentOf(path));
}

void TimeTable::renamed(const std::string& from, const std::string& to) {
    // Collected first, because removed(to) clears the old times at the target and would take the
    // moved ones along if they were already there.
    std::vector<std::pair<std::string, NodeTimes>> moved;
    for (auto it = times_.lower_bound(from);
         it != times_.end() && it->first.compare(0, from.size(), from) == 0;) {
        if (mountrules::atOrBelow(it->first, from)) {
            moved.emplace_back(mountrules::rebased(it->first, from, to), it->second);
            it = times_.erase(it);
        } else {
            ++it;
        }
    }
    removed(to);  // what the rename replaced
    for (auto& [path, times] : moved) {
        times_[path] = times;
    }
    // Moved without a time of its own yet: it keeps the mount's, changed now.
    attributesChanged(to);
    // removed(to) has marked the folder of the new name; the one left behind changed as well.
    contentsChanged(mountrules::parentOf(from));
}

}  // namespace tools
