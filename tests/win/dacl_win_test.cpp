// Who the owner and the access list of a part of the trust policy's path
// let change it, read from security descriptors built for the test: Wine
// keeps no access lists or owners of its own for files (it makes them from
// the Unix mode and owner), so what only Windows shows is tried here.
#include "platform/win32/dacl.h"

#include <gtest/gtest.h>

#include <sddl.h>

#include <cstddef>
#include <string>
#include <vector>

namespace {

using platform::PolicyPart;

// A security descriptor from its text form, freed with the object.
class Descriptor {
 public:
  explicit Descriptor(const wchar_t* sddl) {
    EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor_, nullptr))
        << "cannot read " << static_cast<const void*>(sddl);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { LocalFree(descriptor_); }
  const ACL* Dacl() const {
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    EXPECT_TRUE(GetSecurityDescriptorDacl(descriptor_, &present, &dacl, &defaulted));
    return present ? dacl : nullptr;
  }
  const SID* Owner() const {
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    EXPECT_TRUE(GetSecurityDescriptorOwner(descriptor_, &owner, &defaulted));
    return static_cast<const SID*>(owner);
  }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
};

// The prefix's user as Wine shows it.
const wchar_t kWineUser[] = L"S-1-5-21-0-0-0-1000";

class Sid {
 public:
  explicit Sid(const wchar_t* text) { EXPECT_TRUE(ConvertStringSidToSidW(text, &sid_)); }
  Sid(const Sid&) = delete;
  Sid& operator=(const Sid&) = delete;
  ~Sid() { LocalFree(sid_); }
  const SID* get() const { return static_cast<const SID*>(sid_); }

 private:
  PSID sid_ = nullptr;
};

// "" must be "", else `expected` must be in `who`.
void ExpectWho(const std::string& who, const std::string& expected) {
  if (expected.empty())
    EXPECT_EQ(who, "");
  else
    EXPECT_NE(who.find(expected), std::string::npos) << who;
}

TEST(WhoMayChange, OnlyTheMachinesAdministratorsMayChangeAPartOfThePath) {
  const struct {
    const wchar_t* sddl;
    const char* file;   // who may change the keys file or its folder
    const char* above;  // who may change a folder above
  } cases[] = {
      {L"D:(A;;FA;;;BA)(A;;FA;;;SY)(A;;FR;;;BU)", "", ""},                 // the install the docs ask for
      {L"D:(A;;FA;;;BA)(A;;0x1200a9;;;WD)", "", ""},                       // everyone reads and runs
      {L"D:(A;;FA;;;WD)", "Everyone", "Everyone"},                         // full control
      {L"D:(A;;FW;;;BU)", "Users", ""},                                    // FILE_GENERIC_WRITE: adds, never takes away
      {L"D:(A;;0x2;;;AU)", "Authenticated Users", ""},                     // FILE_WRITE_DATA alone
      {L"D:(A;;0x4;;;IU)", "INTERACTIVE", ""},                             // FILE_APPEND_DATA alone, as C:\ gives
      {L"D:(A;;GW;;;WD)", "Everyone", ""},                                 // GENERIC_WRITE
      {L"D:(A;;SD;;;WD)", "Everyone", "Everyone"},                         // DELETE: replaced by another
      {L"D:(A;;WD;;;BU)", "Users", "Users"},                               // WRITE_DAC: re-permitted
      {L"D:(A;;WO;;;BU)", "Users", "Users"},                               // WRITE_OWNER: taken over
      {L"D:(A;;GA;;;BU)", "Users", "Users"},                               // GENERIC_ALL
      {L"D:(A;;0x40;;;BU)", "Users", "Users"},                             // FILE_DELETE_CHILD: its entries replaced
      {L"D:(A;;FA;;;BG)", "Guests", "Guests"},                             // not only the groups of every user
      {L"D:(A;;FA;;;AN)", "ANONYMOUS LOGON", "ANONYMOUS LOGON"},
      {L"D:(A;;FA;;;S-1-5-21-1-2-3-513)", "Domain Users", "Domain Users"},
      {L"D:(A;;FA;;;S-1-5-21-1-2-3-1001)", "S-1-5-21-1-2-3-1001", "S-1-5-21-1-2-3-1001"},  // one user
      {L"D:(A;;FA;;;S-1-5-21-0-0-0-1000)", "S-1-5-21-0-0-0-1000", "S-1-5-21-0-0-0-1000"},  // Wine's user, elsewhere
      {L"D:(A;;FA;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)", "", ""},  // TrustedInstaller
      {L"D:(A;;FA;;;CO)(A;;FA;;;S-1-3-4)", "", ""},  // CREATOR OWNER and OWNER RIGHTS: nobody else
      {L"D:(A;OICIIO;FA;;;BU)(A;;FR;;;BU)", "", ""},  // passed on to what a folder holds only
      {L"D:(A;OICI;FA;;;BU)", "Users", "Users"},      // passed on and its own
      {L"D:(D;;FA;;;WD)(A;;FR;;;WD)", "", ""},        // a denial is no grant
      {L"D:", "", ""},                                // an empty list lets nobody
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(&c - cases));
    const Descriptor descriptor(c.sddl);
    ExpectWho(platform::WhoMayChange(descriptor.Dacl(), PolicyPart::KeysFile, nullptr), c.file);
    ExpectWho(platform::WhoMayChange(descriptor.Dacl(), PolicyPart::KeysFolder, nullptr), c.file);
    ExpectWho(platform::WhoMayChange(descriptor.Dacl(), PolicyPart::FolderAbove, nullptr), c.above);
  }
  // No list at all (a null DACL, "D:NO_ACCESS_CONTROL" on Windows) lets everyone do everything.
  EXPECT_EQ(platform::WhoMayChange(nullptr, PolicyPart::FolderAbove, nullptr), "Everyone");
  // Under Wine the prefix's user is the machine's administrator.
  const Sid wine(kWineUser);
  const Descriptor wineFull(L"D:(A;;FA;;;S-1-5-21-0-0-0-1000)(A;;0x1200a9;;;WD)");
  EXPECT_EQ(platform::WhoMayChange(wineFull.Dacl(), PolicyPart::KeysFile, wine.get()), "");
}

// Entries of the kinds that grant under conditions or for object types
// grant all the same; a kind this check does not know counts as a grant.
TEST(WhoMayChange, EveryKindOfGrantCounts) {
  const Sid users(L"S-1-5-32-545");
  const struct {
    const char* name;
    BYTE type;  // the entry made as an ACCESS_ALLOWED_ACE, then given this type
    const char* who;
  } cases[] = {
      {"a conditional grant", ACCESS_ALLOWED_CALLBACK_ACE_TYPE, "Users"},
      {"a conditional denial", ACCESS_DENIED_CALLBACK_ACE_TYPE, ""},
      {"a kind not known", SYSTEM_MANDATORY_LABEL_ACE_TYPE, "an entry of a kind this check does not know"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<BYTE> buffer(256);
    auto* acl = reinterpret_cast<ACL*>(buffer.data());
    ASSERT_TRUE(InitializeAcl(acl, static_cast<DWORD>(buffer.size()), ACL_REVISION));
    ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, const_cast<SID*>(users.get())));
    void* entry = nullptr;
    ASSERT_TRUE(GetAce(acl, 0, &entry));
    static_cast<ACE_HEADER*>(entry)->AceType = c.type;
    ExpectWho(platform::WhoMayChange(acl, PolicyPart::FolderAbove, nullptr), c.who);
  }
  // An object's grant, made by hand (Wine has no AddAccessAllowedObjectAce):
  // the header, the rights, the flags, the object type, then the SID.
  const DWORD sidSize = GetLengthSid(const_cast<SID*>(users.get()));
  std::vector<BYTE> object(offsetof(ACCESS_ALLOWED_OBJECT_ACE, InheritedObjectType) + sidSize);
  auto* ace = reinterpret_cast<ACCESS_ALLOWED_OBJECT_ACE*>(object.data());
  ace->Header.AceType = ACCESS_ALLOWED_OBJECT_ACE_TYPE;
  ace->Header.AceSize = static_cast<WORD>(object.size());
  ace->Mask = FILE_ALL_ACCESS;
  ace->Flags = ACE_OBJECT_TYPE_PRESENT;
  ace->ObjectType.Data1 = 1;
  ASSERT_TRUE(CopySid(sidSize, &ace->InheritedObjectType, const_cast<SID*>(users.get())));
  std::vector<BYTE> buffer(256);
  auto* acl = reinterpret_cast<ACL*>(buffer.data());
  ASSERT_TRUE(InitializeAcl(acl, static_cast<DWORD>(buffer.size()), ACL_REVISION_DS));
  ASSERT_TRUE(AddAce(acl, ACL_REVISION_DS, 0, object.data(), static_cast<DWORD>(object.size())));
  EXPECT_EQ(platform::WhoMayChange(acl, PolicyPart::FolderAbove, nullptr), "Users");
}

TEST(UntrustedOwner, OnlyTheMachinesAdministratorsMayOwnAPartOfThePath) {
  const Sid wine(kWineUser);
  const struct {
    const wchar_t* sddl;
    bool underWine;
    const char* owner;  // "" when it may own the part
  } cases[] = {
      {L"O:BA", false, ""},
      {L"O:SY", false, ""},
      {L"O:S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", false, ""},  // TrustedInstaller
      {L"O:BU", false, "Users"},
      {L"O:S-1-5-21-1-2-3-1001", false, "S-1-5-21-1-2-3-1001"},  // an ordinary user
      {L"O:S-1-5-21-0-0-0-1000", false, "S-1-5-21-0-0-0-1000"},  // Wine's user, elsewhere
      {L"O:S-1-5-21-0-0-0-1000", true, ""},                     // under Wine: the machine's administrator
      {L"O:AN", true, "ANONYMOUS LOGON"},                        // under Wine: another Unix user's file
      {L"O:BA", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(&c - cases));
    const Descriptor descriptor(c.sddl);
    ExpectWho(platform::UntrustedOwner(descriptor.Owner(), c.underWine ? wine.get() : nullptr), c.owner);
  }
  EXPECT_NE(platform::UntrustedOwner(nullptr, nullptr), "");  // a descriptor that names no owner
}

}  // namespace
