// The "/dev/es" title service of the device model: vectored requests on the title
// database. Request numbers, vectors and result codes are listed in docs/titles.md.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "sim/kernel/service.h"
#include "sim/nandfs/nandfs.h"

namespace titles {

// The service over fs, reporting deviceId. It boots the title database first (creates
// the directories that are missing, finishes or rolls back an interrupted import). When
// the file system fails at that, the service tries again before each request and
// answers the file system's code until it succeeds. Never null.
std::unique_ptr<tarn::Service> makeEsService(nandfs::FileSystem& fs, uint32_t deviceId);

// Sample title IDs: an application, a kernel title (TARN 31) and the Lobby title.
inline constexpr uint64_t kSampleAppId = 0x0001000156415244ull;
inline constexpr uint64_t kSampleKernelId = 0x000000010000001full;
inline constexpr uint64_t kSampleLobbyId = 0x0000000100000002ull;

// Installs the three sample titles, each with one ticket, through the package library
// and the database's checked import. Returns 0 or the first failure's code.
int installSampleTitles(nandfs::FileSystem& fs);

// Writes the sample packages for `import` into dir (created if missing): app.pkg,
// kernel.pkg, lobby.pkg, boot.pkg (the boot program) and app2.pkg (a second version of
// the application). Returns 0, or -1 with the reason in error.
int writeSamplePackages(const std::string& dir, std::string& error);

}  // namespace titles
