// Who an access list lets change a file or folder, among the accounts that
// stand for every user (Everyone, Users, Authenticated Users, INTERACTIVE):
// what the machine's trust policy must not allow of its keys file.
#pragma once

#include <windows.h>

#include <string>

namespace platform {

// The first such account that `dacl` lets write, delete, re-permit or take
// over the object ("Everyone", "Users", ...), or "" when none may. A null
// access list lets everyone do everything. Entries that only pass on to
// what the folder holds (inherit-only) do not count for the folder itself.
std::string WhoMayChange(const ACL* dacl);

}  // namespace platform
