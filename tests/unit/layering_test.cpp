// The layers include only what lies below them: each folder has its own
// list of the project folders it may include from, and only the platform
// backends, the dialog layer and the windows see system headers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Layer {
  const char* folder;
  // Project includes must begin with one of these (a bare "x.h" is the folder's own).
  std::vector<std::string> allowed;
  // May it include windows.h, winsock.h or a POSIX header?
  bool systemHeaders;
};

// "platform/" alone means the facility headers, never a backend folder.
const Layer kLayers[] = {
    {"package", {"package/", "platform/"}, false},
    {"settings", {"settings/", "package/", "platform/"}, false},
    {"device", {"device/", "package/", "platform/"}, false},
    {"platform/posix", {"platform/"}, true},
    {"platform/win32", {"platform/", "platform/win32/"}, true},
    // The dialog layer sits on the Win32 backend (its UTF-16 conversions).
    {"platform/dialogs", {"platform/", "platform/dialogs/", "platform/win32/"}, true},
    {"tools", {"tools/", "device/", "package/", "settings/", "platform/", "resources/"}, false},
    {"ui", {"ui/", "device/", "package/", "settings/", "platform/", "platform/dialogs/", "resources/"}, true},
    // The installer's own steps: the window's settings writer and address rules, on Windows itself.
    {"packaging/msi", {"device/", "settings/", "platform/", "platform/win32/"}, true},
};

const char* const kBackendFolders[] = {"platform/posix/", "platform/win32/", "platform/dialogs/"};

bool IsSystemHeader(const std::string& name) {
  static const std::regex system(
      R"(^(windows|winsock|winsock2|ws2tcpip|commctrl|commdlg|shellapi|unistd|fcntl|poll|dirent|pthread|signal|netdb)\.h$|^(sys|arpa|netinet)/)");
  return std::regex_search(name, system);
}

bool Allowed(const Layer& layer, const std::string& include) {
  if (include.find('/') == std::string::npos) return true;  // beside the including file
  for (const char* backend : kBackendFolders)
    if (include.rfind(backend, 0) == 0) {
      for (const std::string& prefix : layer.allowed)
        if (prefix == backend) return true;
      return false;
    }
  for (const std::string& prefix : layer.allowed)
    if (include.rfind(prefix, 0) == 0) return true;
  return false;
}

TEST(Layering, EachFolderIncludesOnlyTheLayersBelowIt) {
  const std::regex includeLine(R"(^\s*#\s*include\s*([<"])([^>"]+)[>"])");
  int files = 0;
  for (const Layer& layer : kLayers) {
    const fs::path root = fs::path(LW_SOURCE_DIR) / layer.folder;
    ASSERT_TRUE(fs::is_directory(root)) << root;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      const std::string ext = entry.path().extension().string();
      if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
      // A nested folder with its own row is checked by that row.
      const std::string relative = fs::relative(entry.path(), LW_SOURCE_DIR).generic_string();
      bool nested = false;
      for (const Layer& other : kLayers)
        if (std::string(other.folder).size() > std::string(layer.folder).size() &&
            relative.rfind(std::string(other.folder) + "/", 0) == 0)
          nested = true;
      if (nested) continue;
      ++files;
      std::ifstream in(entry.path());
      std::string line;
      for (int number = 1; std::getline(in, line); ++number) {
        std::smatch m;
        if (!std::regex_search(line, m, includeLine)) continue;
        const std::string name = m[2];
        if (m[1] == "<") {
          EXPECT_TRUE(layer.systemHeaders || !IsSystemHeader(name))
              << relative << ":" << number << " includes the system header " << name;
        } else {
          EXPECT_TRUE(Allowed(layer, name)) << relative << ":" << number << " includes " << name;
        }
      }
    }
  }
  EXPECT_GT(files, 30);  // the tree was read at all
}

}  // namespace
