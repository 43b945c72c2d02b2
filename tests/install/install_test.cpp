// `cmake --install` into a temporary prefix: the programs, the network
// unit's libraries, headers and CMake package land there, the installed
// programs run, and a separate project builds against the installed unit
// and computes exactly as the build tree does.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/install/consumer/probe.h"
#include "version.h"

namespace fs = std::filesystem;

namespace {

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs a shell command; returns its exit status and standard output.
int RunCommand(const std::string& command, std::string& output) {
  output.clear();
  std::FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return -1;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  return pclose(pipe);
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Installed : public testing::Test {
 protected:
  void SetUp() override {
    root = fs::path(testing::TempDir()) / ("xor-install-" + std::to_string(getpid()));
    fs::remove_all(root);
    prefix = root / "prefix";
    std::string log;
    const std::string command = Quote(XOR_CMAKE) + " --install " + Quote(XOR_BUILD_DIR) +
                                " --prefix " + Quote(prefix.string()) + " 2>&1";
    ASSERT_EQ(RunCommand(command, log), 0) << command << "\n" << log;
  }
  void TearDown() override { fs::remove_all(root); }
  fs::path root, prefix;
};

TEST_F(Installed, HoldsProgramsLibrariesHeadersAndPackage) {
  const fs::path lib = prefix / XOR_LIBDIR;
  const fs::path include = prefix / XOR_INCLUDEDIR / "xor-trainer";
  for (const fs::path& program : {prefix / XOR_BINDIR / "xor-trainer"}) {
    EXPECT_EQ(access(program.c_str(), X_OK), 0) << program << " is not an installed program";
  }
  for (const fs::path& file :
       {lib / "xor-trainer/libnet.a", lib / "xor-trainer/libnumeric.a",
        lib / "cmake/xor-trainer/xor-trainer-config.cmake",
        lib / "cmake/xor-trainer/xor-trainer-config-version.cmake"}) {
    EXPECT_TRUE(fs::is_regular_file(file)) << file << " missing";
  }
  for (const char* header : {"net/net.h", "numeric/numeric.h"}) {
    EXPECT_EQ(ReadAll(include / header), ReadAll(fs::path(XOR_SOURCE_DIR) / header))
        << header << " missing or not the source's";
  }
}

#if XOR_HAVE_REPLAY
TEST_F(Installed, ReplayToolPrintsTheProjectVersion) {
  std::string output;
  const fs::path replay = prefix / XOR_BINDIR / "xor-replay";
  ASSERT_EQ(RunCommand(Quote(replay.string()) + " --version", output), 0);
  EXPECT_EQ(output.substr(0, output.find('\n')), "xor-replay " XOR_VERSION);
}
#endif

TEST_F(Installed, ProjectBuildsAgainstTheNetworkUnitAndComputesAlike) {
  const fs::path build = root / "consumer";
  std::string log;
  const std::string configure =
      Quote(XOR_CMAKE) + " -S " + Quote(std::string(XOR_SOURCE_DIR) + "/tests/install/consumer") +
      " -B " + Quote(build.string()) + " -G " + Quote(XOR_GENERATOR) +
      " -DCMAKE_MAKE_PROGRAM=" + Quote(XOR_MAKE_PROGRAM) + " -DCMAKE_CXX_COMPILER=" + Quote(XOR_CXX) +
      " -DCMAKE_CXX_FLAGS=" + Quote(XOR_CXX_FLAGS) +
      " -DCMAKE_EXE_LINKER_FLAGS=" + Quote(XOR_LINKER_FLAGS) +
      " -DCMAKE_PREFIX_PATH=" + Quote(prefix.string()) + " 2>&1";
  ASSERT_EQ(RunCommand(configure, log), 0) << configure << "\n" << log;
  const std::string compile = Quote(XOR_CMAKE) + " --build " + Quote(build.string()) + " 2>&1";
  ASSERT_EQ(RunCommand(compile, log), 0) << compile << "\n" << log;

  std::string installed;
  ASSERT_EQ(RunCommand(Quote((build / "consumer").string()), installed), 0);
  char* text = nullptr;
  std::size_t length = 0;
  std::FILE* here = open_memstream(&text, &length);
  ASSERT_NE(here, nullptr);
  WriteProbe(here);
  std::fclose(here);
  const std::string expected(text, length);
  std::free(text);
  EXPECT_EQ(installed, expected);
  EXPECT_EQ(std::count(expected.begin(), expected.end(), '\n'), 20);
}

}  // namespace
