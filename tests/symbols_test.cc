// The product library's dynamic symbol table holds exactly the six exports: nothing of the
// C++ code, the bundled dependencies' templates or the weight blob leaks to the host.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace {

// name -> nm's one-letter type for every defined dynamic symbol.
std::map<std::string, char> DefinedDynamicSymbols(const std::string& library, std::string* error) {
  std::map<std::string, char> symbols;
  const std::string command = "nm -D --defined-only '" + library + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    *error = "cannot run: " + command;
    return symbols;
  }
  std::string output;
  char chunk[4096];
  while (size_t n = fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, n);
  const int status = pclose(pipe);
  if (status != 0) {
    *error = command + " failed: " + output;
    return symbols;
  }
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    // "<address> <type> <name>"; absolute symbols may come without an address.
    std::istringstream fields(line);
    std::string a, b, c;
    fields >> a >> b >> c;
    if (c.empty()) symbols[b] = a.empty() ? '?' : a[0];
    else symbols[c] = b.empty() ? '?' : b[0];
  }
  return symbols;
}

TEST(SymbolsTest, ExactlyTheSixExportsAreDefined) {
  std::string error;
  const std::map<std::string, char> symbols = DefinedDynamicSymbols(NV_LIBRARY_PATH, &error);
  ASSERT_TRUE(error.empty()) << error;
  const std::set<std::string> expected = {"Initialize", "Finalize", "RunFFNN",
                                          "RunCNN1",    "RunCNN2",  "RunDURNN"};
  std::set<std::string> names;
  for (const auto& [name, type] : symbols) {
    names.insert(name);
    if (expected.count(name)) {
      EXPECT_EQ(type, 'T') << name << " must be a global function";
    }
  }
  EXPECT_EQ(names, expected);
}

}  // namespace
