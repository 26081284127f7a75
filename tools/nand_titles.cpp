/*
 * Builds the list of installed titles as JSON and renders that same JSON as text. titlesJson does
 * the reading: it asks the title database for the IDs, then for each title's TMD, contents and
 * tickets, and stores whatever it learns under keys that may be absent. formatTitles never touches
 * the database itself, so a key renamed or retyped in the first function must change in the second
 * too. Trouble with one title's TMD is recorded in its entry and the listing goes on, while a
 * failure to list the titles at all ends in a Failure.
 */
#include "tools/nand_tool.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "sim/titles/records.h"
#include "sim/titles/title_db.h"
#include "tools/cli.h"
#include "tools/nand_paths.h"
#include "tools/title_kind.h"

namespace tools {

using nandfs::FileSystem;

nlohmann::json titlesJson(FileSystem& fs) {
    using nlohmann::json;
    titles::TitleDatabase db(fs);
    std::vector<uint64_t> ids;
    int32_t rc = db.listTitles(ids);
    if (rc == nandfs::kErrNotFound) {
        ids.clear();  // an image without /title has no titles
    } else if (rc != 0) {
        throw Failure("cannot list the titles: " + nandError(rc));
    }
    json list = json::array();
    for (uint64_t id : ids) {
        json t = {{"titleId", jsonHex(id, 64)}, {"kind", titleKindName(id)}};
        titles::Bytes raw;
        titles::Tmd tmd;
        titles::DecodeError error;
        // Any nonzero result lands here, so "no TMD" also covers one that exists but could not be
        // read. Exactly one of "tmdProblem" and "tmd" is set for a title.
        if (db.readTmd(id, raw) != 0) {
            t["tmdProblem"] = "no TMD";
        } else if (!titles::decodeTmd(raw, tmd, error)) {
            t["tmdProblem"] = "TMD damaged: " + error.what;
        } else {
            std::vector<uint32_t> present;
            (void)db.listContentsOnNand(id, present);
            json contents = json::array();
            for (const titles::ContentRecord& c : tmd.contents) {
                bool here = std::find(present.begin(), present.end(), c.contentId) != present.end();
                contents.push_back({{"contentId", jsonHex(c.contentId, 32)},
                                    {"index", c.index},
                                    {"type", jsonHex(c.type, 16)},
                                    {"size", c.size},
                                    {"onNand", here}});
            }
            // contentCount is what the TMD lists, contentsOnNand what the database found. The
            // second is not a count of the true "onNand" flags: a found content that the TMD does
            // not name adds to it as well.
            t["tmd"] = {{"titleVersion", tmd.titleVersion},
                        {"titleType", jsonHex(tmd.titleType, 32)},
                        {"contentCount", tmd.contents.size()},
                        {"contentsOnNand", present.size()},
                        {"contents", contents}};
        }
        std::vector<titles::Bytes> tickets;
        // The key is left out when the read fails; a read that succeeds with no tickets gives an
        // empty array instead.
        if (db.readTickets(id, tickets) == 0) {
            json ticketIds = json::array();
            for (const titles::Bytes& raw : tickets) {
                uint64_t ticketId = 0;
                for (int k = 0; k < 8; k++) {
                    // The ID is stored with its high byte first: bytes 00 00 00 00 00 00 01 02
                    // give 0x102.
                    ticketId = ticketId << 8 | raw[titles::tikoff::ticketId + k];
                }
                ticketIds.push_back(jsonHex(ticketId, 64));
            }
            t["tickets"] = ticketIds;
        }
        list.push_back(t);
    }
    return {{"titles", list}};
}

std::string formatTitles(FileSystem& fs, bool details) {
    const nlohmann::json j = titlesJson(fs);
    const nlohmann::json& list = j["titles"];
    std::ostringstream out;
    char line[200];
    out << "Number of titles: " << list.size() << "\n";
    if (list.empty()) {
        return out.str();
    }
    out << "List of title IDs:\n";
    for (size_t i = 0; i < list.size(); i++) {
        const nlohmann::json& t = list[i];
        std::snprintf(line, sizeof line, " %3d: %s - %s\n", int(i),
                      t["titleId"].get<std::string>().c_str(),
                      t["kind"].get<std::string>().c_str());
        out << line;
        if (!details) {
            continue;
        }
        // This test must come first: the JSON is const here, and [] on a const object requires the
        // key to exist.
        if (t.contains("tmdProblem")) {
            out << "      " << t["tmdProblem"].get<std::string>() << "\n";
        } else {
            const nlohmann::json& tmd = t["tmd"];
            // Each get<> type has to match its printf conversion. The version is a plain number in
            // the JSON and hex here: 513 prints as 0x0201.
            std::snprintf(line, sizeof line,
                          "      title version 0x%04x, type %s, %zu contents (%zu on the NAND)\n",
                          tmd["titleVersion"].get<unsigned>(),
                          tmd["titleType"].get<std::string>().c_str(),
                          tmd["contentCount"].get<size_t>(), tmd["contentsOnNand"].get<size_t>());
            out << line;
            for (const nlohmann::json& c : tmd["contents"]) {
                std::snprintf(
                    line, sizeof line, "      content %s  index %5u  type %s  size %10llu%s\n",
                    c["contentId"].get<std::string>().c_str(), c["index"].get<unsigned>(),
                    c["type"].get<std::string>().c_str(), c["size"].get<unsigned long long>(),
                    c["onNand"].get<bool>() ? "" : "  (missing)");
                out << line;
            }
        }
        // Tests for the key, not for entries, so an empty array prints no ticket line at all.
        if (t.contains("tickets")) {
            for (const nlohmann::json& id : t["tickets"]) {
                out << "      ticket " << id.get<std::string>() << "\n";
            }
        } else {
            out << "      no ticket\n";
        }
    }
    return out.str();
}

}  // namespace tools
