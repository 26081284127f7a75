// Title kinds as the monitor's `list` classifies them.
#pragma once
#include <cstdint>
#include <string>

namespace tools {

// The kind of a title ID in words: "Lobby", "Boot", "Compat Boot (rq.wad)",
// "Compat App (tavo.wad)", "TARN n", "Application" or "?", by the monitor's own rules.
std::string titleKindName(uint64_t titleId);
// True for a system title (the ones `del` removes through the file system).
bool isSystemTitleId(uint64_t titleId);

}  // namespace tools
