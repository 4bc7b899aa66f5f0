// What libarchive cannot tell us about a zip: its names stop at the first NUL, so
// "evil\0ok" would come out as "evil". The central directory keeps the whole name.
#pragma once
#include <set>
#include <string>

namespace jellyfin::installer {

// The part before the NUL of every central-directory name that holds one. Entries whose
// name libarchive reports as one of these are skipped, a real entry of that name too: an
// archive that has both is no archive we install from. An unreadable directory gives
// none; libarchive then reports the damage itself.
std::set<std::string> zip_names_cut_at_nul(int fd);

}  // namespace jellyfin::installer
