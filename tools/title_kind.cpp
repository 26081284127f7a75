// The classification is the monitor's (titleKindOf); only the words are given here.
#include "tools/title_kind.h"

#include "titles/titles.h"

namespace tools {

namespace {

struct KindName {
    TitleKind kind;
    const char* name;
};

constexpr KindName kKindNames[] = {
    {TITLE_KIND_LOBBY, "Lobby"},
    {TITLE_KIND_BOOT, "Boot"},
    {TITLE_KIND_COMPAT_BOOT, "Compat Boot (rq.wad)"},
    {TITLE_KIND_COMPAT_APP, "Compat App (tavo.wad)"},
    {TITLE_KIND_KERNEL, "TARN"},
    {TITLE_KIND_APPLICATION, "Application"},
    {TITLE_KIND_UNCLASSIFIED, "?"},
};

}  // namespace

std::string titleKindName(uint64_t titleId) {
    TitleKind kind = titleKindOf(titleId);
    // The first row with the kind wins. A kind without a row falls through to "?", the same text
    // as an unclassified title.
    for (const KindName& row : kKindNames) {
        if (row.kind == kind) {
            // Kernel titles also show the low 32 bits of the ID in decimal: a low half of 0x24
            // gives "TARN 36". The cast drops the upper half.
            if (kind == TITLE_KIND_KERNEL) {
                return std::string(row.name) + " " + std::to_string(uint32_t(titleId));
            }
            return row.name;
        }
    }
    return "?";
}

bool isSystemTitleId(uint64_t titleId) {
    return isSystemTitle(titleId) != 0;
}

}  // namespace tools
