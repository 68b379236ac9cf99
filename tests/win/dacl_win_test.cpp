// Who an access list lets change the machine's trust policy's keys file,
// read from security descriptors built for the test (Wine keeps no access
// lists of its own for files: it makes one from the Unix mode).
#include "platform/win32/dacl.h"

#include <gtest/gtest.h>

#include <sddl.h>

#include <string>

namespace {

std::string WhoMayChangeOf(const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  EXPECT_TRUE(GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
  std::string who = platform::WhoMayChange(present ? dacl : nullptr);
  LocalFree(descriptor);
  return who;
}

TEST(WhoMayChange, OnlyAdministratorsAndTheSystemMayChangeTheKeys) {
  const struct {
    const wchar_t* sddl;
    const char* who;
  } cases[] = {
      {L"D:(A;;FA;;;BA)(A;;FA;;;SY)(A;;FR;;;BU)", ""},              // the install the docs ask for
      {L"D:(A;;FA;;;BA)(A;;0x1200a9;;;WD)", ""},                     // everyone reads and runs
      {L"D:(A;;FA;;;WD)", "Everyone"},                               // full control
      {L"D:(A;;FW;;;BU)", "Users"},                                  // FILE_GENERIC_WRITE
      {L"D:(A;;0x2;;;AU)", "Authenticated Users"},                   // FILE_WRITE_DATA alone
      {L"D:(A;;0x4;;;IU)", "INTERACTIVE"},                           // FILE_APPEND_DATA alone
      {L"D:(A;;SD;;;WD)", "Everyone"},                               // DELETE: replaced by another file
      {L"D:(A;;WD;;;BU)", "Users"},                                  // WRITE_DAC: re-permitted
      {L"D:(A;;WO;;;BU)", "Users"},                                  // WRITE_OWNER: taken over
      {L"D:(A;;GW;;;WD)", "Everyone"},                               // GENERIC_WRITE
      {L"D:(A;;GA;;;BU)", "Users"},                                  // GENERIC_ALL
      {L"D:(A;;0x40;;;BU)", "Users"},                                // FILE_DELETE_CHILD, of a folder
      {L"D:(A;OICIIO;FA;;;BU)(A;;FR;;;BU)", ""},                     // passed on to what a folder holds only
      {L"D:(A;OICI;FA;;;BU)", "Users"},                              // passed on and its own
      {L"D:(A;;FA;;;S-1-5-21-1-2-3-1001)", ""},                      // one named user: not every user
      {L"D:(D;;FA;;;WD)(A;;FR;;;WD)", ""},                           // a denial is no grant
      {L"D:", ""},                                                   // an empty list lets nobody
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.who) + " " + std::to_string(&c - cases));
    EXPECT_EQ(WhoMayChangeOf(c.sddl), c.who);
  }
  // No list at all (a null DACL, "D:NO_ACCESS_CONTROL" on Windows) lets everyone do everything.
  EXPECT_EQ(platform::WhoMayChange(nullptr), "Everyone");
}

}  // namespace
