// Runs a table of settings files through our profile reader and writer (or,
// given --system on Windows, through the system's own profile functions) and
// prints what was read and what the files hold afterwards, in a form that the
// two can be compared by: lines trimmed, blanks around '=' and empty lines
// dropped, line ends as LF.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/profile.h"
#include "temp_dir.h"
#ifdef _WIN32
#include "system_profile.h"
#endif

namespace {

// One write call's arguments. The pointers are borrowed, so the text must outlive the case.
struct Write {
  const char* section;
  const char* key;
  const char* value;
};

// One file and what is done to it. The writes run first, in their order, and the reads after them,
// so a case with writes reads back the changed file and one without shows how the original text is
// parsed.
struct Case {
  const char* name;
  const char* content;  // null: no file
  std::vector<Write> writes;
  std::vector<std::pair<const char*, const char*>> reads;  // section, key
};

const char* const kAddressKeys[] = {"ADDR0", "ADDR1", "ADDR2", "ADDR3"};

// The section can be spelled differently from the file's own, which lets a case look up "Network"
// in a file that says "[network]".
std::vector<std::pair<const char*, const char*>> AddressReads(const char* section = "NETWORK") {
  std::vector<std::pair<const char*, const char*>> reads;
  for (const char* key : kAddressKeys) reads.push_back({section, key});
  return reads;
}

std::vector<Write> AddressWrites(const char* a, const char* b, const char* c, const char* d) {
  return {{"NETWORK", "ADDR0", a}, {"NETWORK", "ADDR1", b}, {"NETWORK", "ADDR2", c}, {"NETWORK", "ADDR3", d}};
}

std::vector<Case> Cases() {
  std::vector<Case> cases = {
      {"no file", nullptr, AddressWrites("10", "0", "0", "5"), AddressReads()},
      {"empty file", "", AddressWrites("127", "0", "0", "1"), AddressReads()},
      {"out of range", "[NETWORK]\r\nADDR0=300\r\n", {}, AddressReads()},
      {"only the last key", "[NETWORK]\r\nADDR3=20\r\n", AddressWrites("1", "2", "3", "4"), AddressReads()},
      {"names without regard to case", "[network]\r\naddr0=10\r\nAdDr1=11\r\n", AddressWrites("7", "8", "9", "6"),
       AddressReads("Network")},
      {"blanks around names and values", "  [NETWORK]  \r\n  ADDR0  =  12  \r\n\tADDR1\t=\t13\t\r\n", {},
       AddressReads()},
      {"other sections, keys and comments stay",
       "; leading comment\r\n[Other]\r\nKey = Value\r\n\r\n[NETWORK]\r\nADDR1=5\r\nZ=1\r\n; inner\r\n\r\n[Tail]\r\nx=y\r\n",
       AddressWrites("10", "0", "0", "5"), {{"Other", "Key"}, {"NETWORK", "Z"}, {"Tail", "x"}, {"NETWORK", "ADDR1"}}},
      {"LF line ends and no final line end", "[A]\nk=v\n[NETWORK]\nADDR0=1", AddressWrites("2", "3", "4", "5"),
       AddressReads()},
      {"section missing", "[A]\r\nk=v\r\n", AddressWrites("9", "9", "9", "9"), AddressReads()},
      {"key without a value", "[NETWORK]\r\nADDR0=\r\nADDR1\r\nADDR2=  \r\n", {}, AddressReads()},
      {"a key in another section does not count", "[OTHER]\r\nADDR0=1\r\n[NETWORK]\r\n", {}, AddressReads()},
  };
  // Each text becomes the value of ADDR0 in a case of its own, to show how signs, hexadecimal,
  // quotes, trailing letters, leading zeros and numbers past 32 bits are read. 4294967297 is 2^32
  // + 1, so a reader that wraps gives 1.
  const char* values[] = {" 12", "-5", "0x1F", "0X1F", "+7", "12abc", "\"42\"", "'43'", "abc", "4294967297",
                          "0b101", "0o17", "1 2", "255", "256", "0000000000000000000000000000012"};
  for (const char* value : values) {
    static std::vector<std::string> contents;
    contents.push_back(std::string("[NETWORK]\r\nADDR0=") + value + "\r\n");
    // The value serves as the case's name too, so the output shows exactly which text was read.
    cases.push_back({value, contents.back().c_str(), {}, {{"NETWORK", "ADDR0"}}});
  }
  return cases;
}

// Splits at LF and drops every CR, so both kinds of line end give the same text. For example, "
// ADDR0  =  12  \r\n" comes out as "  | ADDR0=12\n".
std::string Normalised(const std::vector<std::uint8_t>& bytes) {
  std::string out, line;
  auto flush = [&] {
    std::string t;
    for (char c : line)
      if (c != '\r') t += c;
    std::size_t b = t.find_first_not_of(" \t"), e = t.find_last_not_of(" \t");
    t = b == std::string::npos ? "" : t.substr(b, e - b + 1);
    std::size_t eq = t.find('=');
    // A comment line keeps its blanks around '='. Finding '=' also means the line is not empty, so
    // t[0] exists.
    if (eq != std::string::npos && t[0] != ';') {
      std::string name = t.substr(0, eq), value = t.substr(eq + 1);
      // For a line that starts with '=' the search finds nothing, and npos + 1 wraps to 0, which
      // leaves an empty name.
      name = name.substr(0, name.find_last_not_of(" \t") + 1);
      // A value of blanks only must become empty. Passing npos to substr would throw, so the
      // value's size is used instead.
      value = value.substr(value.find_first_not_of(" \t") == std::string::npos ? value.size()
                                                                                : value.find_first_not_of(" \t"));
      t = name + "=" + value;
    }
    if (!t.empty()) out += "  | " + t + "\n";
    line.clear();
  };
  for (std::uint8_t c : bytes) {
    if (c == '\n') flush();
    else line += char(c);
  }
  // The last line may lack its LF and would otherwise be lost.
  if (!line.empty()) flush();
  return out;
}

}  // namespace

// Both pairs of functions share their signatures, so the cases run unchanged through either.
// Nothing is judged here: the exit code is 0 whatever was read, and a difference shows only when
// two outputs are compared.
int main(int argc, char** argv) {
  auto write = platform::ProfileWriteString;
  auto read = platform::ProfileReadInt;
#ifdef _WIN32
  if (argc > 1 && std::string(argv[1]) == "--system") {
    write = platform::SystemProfileWriteString;
    read = platform::SystemProfileReadInt;
  }
#else
  (void)argc;
  (void)argv;
#endif
  TempDir dir;
  int index = 0;
  for (const Case& c : Cases()) {
    // The index gives each case its own file, so no case sees what another wrote.
    const std::string path = dir.File("case" + std::to_string(index++) + ".ini");
    // With null content the file does not exist yet when the first write comes, unlike the empty
    // file, which is created with no bytes.
    if (c.content != nullptr) {
      std::string content = c.content;
      // Write takes a name relative to the directory, so the directory's path and one separator
      // are cut off.
      dir.Write(path.substr(dir.path().string().size() + 1), std::vector<std::uint8_t>(content.begin(), content.end()));
    }
    std::printf("case: %s\n", c.name);
    for (const Write& w : c.writes)
      std::printf("  write %s %s=%s: %s\n", w.section, w.key, w.value,
                  write(w.section, w.key, w.value, path.c_str()) ? "ok" : "failed");
    // The default is 77, a number that no case holds, so 77 in the output means the default was
    // returned.
    for (const auto& r : c.reads)
      std::printf("  read %s %s: %u\n", r.first, r.second, read(r.first, r.second, 77, path.c_str()));
    std::printf("  file:\n%s", Normalised(ReadAll(path)).c_str());
  }
  return 0;
}
