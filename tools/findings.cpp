/*
 * Turns the text lines of a check or a repair into records by matching their wording, and the
 * records into JSON. nodePaths supplies a table of paths indexed by node number, and
 * classifyFinding uses it to name the node a line mentions, so table and lines have to come from
 * the same image. Changes go through classifyChange instead, which reads the path out of the line
 * itself. The two list functions at the end run one classifier over each line and keep the order
 * of the input.
 */
#include "tools/findings.h"

#include <regex>

#include "sim/nandfs/metadata.h"
#include "tools/cli.h"

namespace tools {

std::vector<std::string> nodePaths(nandfs::Flash& flash) {
    nandfs::State state;
    nandfs::MetaPosition position;
    std::string error;
    if (!nandfs::loadState(flash, nandfs::findMetadata(flash), state, position, error)) {
        return {};
    }
    const std::vector<nandfs::Node>& nodes = state.nodes;
    std::vector<std::string> paths(nodes.size());
    if (!nodes.empty()) {
        paths[0] = "/";
    }
    for (size_t i = 1; i < nodes.size(); i++) {
        if (nodes[i].type == nandfs::kNodeFree) {
            continue;
        }
        // Up to the root; a loop or a parent out of the table leaves the node unnamed.
        std::string path;
        size_t at = i;
        // A chain without a loop passes each node at most once, so running out of steps means a
        // loop; at is then not 0 and the path is dropped. For node 7 "b" in node 3 "a" in the
        // root, path grows from "/b" to "/a/b".
        for (size_t steps = 0; at != 0 && at < nodes.size() && steps <= nodes.size(); steps++) {
            if (at != i && nodes[at].type != nandfs::kNodeDir) {
                break;  // through a free node or a file: not reached from the root
            }
            path = "/" + nodes[at].nameString() + path;
            at = nodes[at].parent;
        }
        if (at == 0) {
            paths[i] = path;
        }
    }
    return paths;
}

namespace {

uint32_t number(const std::string& digits) {
    return uint32_t(std::stoul(digits));
}

// Keeps the number even when the table has no path for it, as with the default empty table, so the
// record still tells which node is meant.
void nameNode(Finding& f, uint32_t node, const std::vector<std::string>& paths) {
    f.node = node;
    if (node < paths.size() && !paths[node].empty()) {
        f.path = paths[node];
    }
}

}  // namespace

Finding classifyFinding(const std::string& text, const std::vector<std::string>& paths) {
    // The patterns are compiled once, on the first call. A data line such as "node 5 block 12 page
    // 3: bad" also fits the node pattern, so data has to be tried first.
    static const std::regex data("^node ([0-9]+) block ([0-9]+) page ([0-9]+): .*");
    static const std::regex node("^node ([0-9]+) .*");
    static const std::regex block("^block ([0-9]+) .*");
    static const std::regex title("^title 0x([0-9a-f]{16}) .*");
    static const std::regex leftover("^(/[^:]*): left by an interrupted put .*");
    Finding f;
    f.text = text;
    std::smatch m;
    if (text.rfind("does not mount: ", 0) == 0) {
        f.kind = "mount";
    } else if (std::regex_match(text, m, data)) {
        f.kind = "data";
        nameNode(f, number(m[1]), paths);
        f.block = number(m[2]);
        f.page = number(m[3]);
    } else if (std::regex_match(text, m, node)) {
        f.kind = "node";
        nameNode(f, number(m[1]), paths);
    } else if (std::regex_match(text, m, block)) {
        f.kind = "block";
        f.block = number(m[1]);
    } else if (std::regex_match(text, m, title)) {
        f.kind = "title";
        f.titleId = std::stoull(m[1].str(), nullptr, 16);
        char folder[32];
        // Each half of the ID becomes a folder of eight digits: 0x0000000100000002 gives
        // /title/00000001/00000002.
        std::snprintf(folder, sizeof folder, "/title/%08x/%08x", unsigned(*f.titleId >> 32),
                      unsigned(*f.titleId & 0xffffffffu));
        f.path = folder;
    } else if (std::regex_match(text, m, leftover)) {
        f.kind = "leftover";
        f.path = m[1].str();
    } else if (text.rfind("cannot ", 0) == 0) {
        f.kind = "repair";  // what check --repair could not do
    } else if (text.rfind("statistics ", 0) == 0) {
        f.kind = "statistics";
    } else if (text.rfind("metadata", 0) == 0 || text.rfind("power ", 0) == 0 ||
               text.rfind("tables ", 0) == 0) {
        f.kind = "metadata";
    } else {
        f.kind = "other";
    }
    return f;
}

Finding classifyChange(const std::string& text) {
    static const std::regex path("(/[^ :,()]*)");
    static const std::regex node("^[a-z]+ node ([0-9]+)[: ].*");
    Finding f;
    f.text = text;
    f.kind = text.substr(0, text.find(' '));
    // What was changed comes before the reason (": ..."), which may name other paths.
    const std::string what = text.substr(0, text.find(": "));
    std::smatch m;
    // The search takes the first slash in front of the reason and stops at a space, colon, comma
    // or bracket. "freed node 12: no parent" has no path there, so its node number is taken
    // instead.
    if (std::regex_search(what, m, path)) {
        f.path = m[1].str();
    } else if (std::regex_match(text, m, node)) {
        f.node = number(m[1]);
    }
    return f;
}

nlohmann::json findingJson(const Finding& f) {
    nlohmann::json j = {{"kind", f.kind}};
    if (f.path) {
        j["path"] = *f.path;
    }
    if (f.node) {
        j["node"] = *f.node;
    }
    if (f.block) {
        j["block"] = *f.block;
    }
    if (f.page) {
        j["page"] = *f.page;
    }
    if (f.titleId) {
        j["titleId"] = jsonHex(*f.titleId, 64);
    }
    j["text"] = f.text;
    return j;
}

nlohmann::json findingsJson(const std::vector<std::string>& lines,
                            const std::vector<std::string>& paths) {
    // Made an array outright, so that no lines give [] and not null.
    nlohmann::json list = nlohmann::json::array();
    for (const std::string& line : lines) {
        list.push_back(findingJson(classifyFinding(line, paths)));
    }
    return list;
}

nlohmann::json changesJson(const std::vector<std::string>& lines) {
    nlohmann::json list = nlohmann::json::array();
    for (const std::string& line : lines) {
        list.push_back(findingJson(classifyChange(line)));
    }
    return list;
}

}  // namespace tools
