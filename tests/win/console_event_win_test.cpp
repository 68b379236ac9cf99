// tvf build interrupted by a console event other than Ctrl+C: the event is
// delivered as Windows delivers it, a thread started in the program at
// kernel32's CtrlRoutine with the event as its parameter.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/win32/wide.h"
#include "temp_dir.h"

namespace {

// The native path of the build's tvf.exe, as this process names it.
std::wstring TvfExecutable() {
  std::string path = LW_TVF_EXE;
  if (!path.empty() && path[0] == '/') {  // a Unix path: Wine's Z: drive is the root
    for (char& c : path)
      if (c == '/') c = '\\';
    path = "Z:" + path;
  }
  return platform::Utf8ToWide(path);
}

// The files in `dir` whose names start with `prefix`.
std::string FilesStartingWith(const std::filesystem::path& dir, const std::string& prefix) {
  std::string found;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0) found += name + " ";
  }
  return found;
}

TEST(ConsoleEventTest, AnInterruptedBuildLeavesNeitherItsPackageNorItsTemporaryFile) {
  const struct {
    const char* name;
    DWORD event;
  } cases[] = {
      {"Ctrl+Break", CTRL_BREAK_EVENT},
      {"the console closed", CTRL_CLOSE_EVENT},
  };
  auto* ctrlRoutine =
      reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "CtrlRoutine")));
  ASSERT_NE(ctrlRoutine, nullptr);
  TempDir dir;
  // A large image (sparse, so it costs nothing here): the build is still
  // copying it when the event comes.
  {
    HANDLE image = CreateFileW(platform::Utf8ToWide(dir.File("large.bin")).c_str(), GENERIC_WRITE, 0, nullptr,
                               CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(image, INVALID_HANDLE_VALUE);
    LARGE_INTEGER size;
    size.QuadPart = 2000000000;
    EXPECT_TRUE(SetFilePointerEx(image, size, nullptr, FILE_BEGIN) && SetEndOfFile(image));
    CloseHandle(image);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::wstring command = L"\"" + TvfExecutable() +
                           L"\" build -o out.tvf --software large.bin --version 1 --date \"2010-09-09 18:05:03\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    const std::wstring folder = platform::Utf8ToWide(dir.path().string());
    ASSERT_TRUE(CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(), &startup,
                               &process))
        << GetLastError();
    // The event comes once the temporary file is there.
    bool writing = false;
    for (int waited = 0; !writing && waited < 60000; waited += 5) {
      writing = !FilesStartingWith(dir.path(), "out.tvf.").empty();
      if (!writing) Sleep(5);
    }
    EXPECT_TRUE(writing) << "no temporary file appeared";
    HANDLE thread = CreateRemoteThread(process.hProcess, nullptr, 0, ctrlRoutine,
                                       reinterpret_cast<void*>(static_cast<ULONG_PTR>(c.event)), 0, nullptr);
    EXPECT_NE(thread, nullptr) << GetLastError();
    if (thread != nullptr) CloseHandle(thread);
    if (WaitForSingleObject(process.hProcess, 60000) != WAIT_OBJECT_0) {
      ADD_FAILURE() << "the build did not end on the event";
      TerminateProcess(process.hProcess, 1);
      WaitForSingleObject(process.hProcess, 10000);
    }
    DWORD status = 0;
    GetExitCodeProcess(process.hProcess, &status);
    EXPECT_EQ(status, 130u);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    const std::string left = FilesStartingWith(dir.path(), "out.tvf");
    EXPECT_EQ(left, "") << "left behind";
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      if (entry.path().filename() != "large.bin") std::filesystem::remove(entry.path());
  }
}

}  // namespace
