// No two resource IDs of the same kind may share a value.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace {

TEST(ResourceIds, AreUniqueWithinEachKind) {
  std::ifstream header(LW_SOURCE_DIR "/resources/resource.h");
  ASSERT_TRUE(header) << "resources/resource.h not found";
  std::map<std::string, std::map<long, std::string>> kinds;  // prefix -> value -> name
  std::string line;
  int count = 0;
  while (std::getline(header, line)) {
    std::istringstream words(line);
    std::string define, name;
    long value;
    if (!(words >> define >> name >> value) || define != "#define") continue;
    const std::string kind = name.substr(0, name.find('_'));
    auto [it, inserted] = kinds[kind].emplace(value, name);
    EXPECT_TRUE(inserted) << name << " has the value of " << it->second;
    ++count;
  }
  EXPECT_GE(count, 25);  // the header was read at all
}

}  // namespace
