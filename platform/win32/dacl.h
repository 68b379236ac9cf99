// Who may change a part of the path of the machine's trust policy's keys
// file, by the part's owner and access list: only the accounts that
// administer the machine may (an allow-list, as the Linux check allows only
// root).
#pragma once

#include <windows.h>

#include <string>

namespace platform {

// What a part of the keys file's path is held to.
enum class PolicyPart {
  KeysFile,    // nobody else may write, delete, re-permit or take it over
  KeysFolder,  // the same, adding to it included
  // Others may add to it (Windows lets every user add to C:\ and to
  // C:\ProgramData), but never remove, rename or replace what it holds, nor
  // delete, re-permit or take it over.
  FolderAbove,
};

// "" when `owner` administers the machine: Administrators, SYSTEM or
// TrustedInstaller, or `wineUser` (the prefix's own user under Wine, null
// elsewhere); else who it is ("Users", "ANONYMOUS LOGON", "NAME (S-1-5-...)").
std::string UntrustedOwner(const SID* owner, const SID* wineUser);

// The first account besides those that `dacl` lets change the part, or ""
// when none may. A null access list lets everyone do everything. Entries
// that only pass on to what a folder holds (inherit-only) do not count for
// the folder itself; denials grant nothing; an entry of a kind not known
// here counts as a grant to a stranger.
std::string WhoMayChange(const ACL* dacl, PolicyPart part, const SID* wineUser);

}  // namespace platform
