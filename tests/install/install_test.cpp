// `cmake --install` into a temporary prefix: the programs, the network
// unit's libraries, headers and CMake package land there, the installed
// programs run and have their manual pages, a separate project builds
// against the installed unit and computes exactly as the build tree does,
// and so does the example installed with the documentation.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/install/consumer/probe.h"
#include "tests/support/run_tool.h"
#include "version.h"

namespace fs = std::filesystem;

namespace {

// Bytes are read untranslated so that comparisons are exact. A path that cannot be opened gives an
// empty string, not an error, so a missing installed file shows as a difference from a source file
// that has content.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each test gets a fresh install of its own under root. The tests that build a project put their
// build trees beside prefix, so removing root clears these too.
class Installed : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart. The removal that
    // follows clears what an earlier process with the same id may have left, and is no error where
    // nothing exists.
    root = fs::path(testing::TempDir()) / ("xor-install-" + std::to_string(getpid()));
    fs::remove_all(root);
    prefix = root / "prefix";
    const ToolRun install = RunTool(XOR_CMAKE, {"--install", XOR_BUILD_DIR, "--prefix", prefix});
    // A fatal failure here makes gtest skip the test's body, so the tests can rely on a finished
    // install; TearDown still runs.
    ASSERT_EQ(install.exitCode, 0) << install.out << install.err;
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
  for (const char* header : {"net/net.h", "numeric/numeric.h", "numeric/extended.h", "numeric/soft-extended.h",
                             "numeric/decimal.h", "numeric/simd/arch.h"}) {
    EXPECT_EQ(ReadAll(include / header), ReadAll(fs::path(XOR_SOURCE_DIR) / header))
        << header << " missing or not the source's";
  }
}

TEST_F(Installed, EveryProgramHasItsCompressedManualPage) {
  // Counted so that an empty directory cannot pass by giving the loop nothing to check.
  int programs = 0;
  for (const fs::directory_entry& program : fs::directory_iterator(prefix / XOR_BINDIR)) {
    ++programs;
    // The whole file name is kept before the suffix: xor-replay needs man1/xor-replay.1.gz.
    const fs::path page = prefix / XOR_MANDIR / "man1" / (program.path().filename().string() + ".1.gz");
    EXPECT_TRUE(fs::is_regular_file(page)) << page << " missing";
  }
  EXPECT_GT(programs, 0);
}

// Each page's SEE ALSO names every other program's page.
TEST(ManualPages, SeeAlsoNamesEveryOtherProgram) {
  std::vector<std::string> programs;
  for (const fs::directory_entry& page : fs::directory_iterator(fs::path(XOR_SOURCE_DIR) / "man")) {
    if (page.path().extension() == ".1") programs.push_back(page.path().stem().string());
  }
  ASSERT_FALSE(programs.empty());
  for (const std::string& program : programs) {
    const std::string text = ReadAll(fs::path(XOR_SOURCE_DIR) / "man" / (program + ".1"));
    // The newlines on both sides make only a whole heading line match.
    const std::size_t seeAlso = text.find("\n.SH SEE ALSO\n");
    ASSERT_NE(seeAlso, std::string::npos) << program << ".1 has no SEE ALSO";
    // The search for the next heading starts one past this one's newline, or it would find this
    // heading again. With this one at 100 and the next at 180, 80 characters are taken. Where no
    // heading follows, npos less seeAlso still exceeds what is left, and substr stops at the end
    // of the text.
    const std::string section = text.substr(seeAlso, text.find("\n.SH ", seeAlso + 1) - seeAlso);
    for (const std::string& other : programs) {
      if (other == program) continue;
      EXPECT_NE(section.find(".BR " + other + " (1)"), std::string::npos) << program << ".1 does not name " << other;
    }
  }
}

TEST_F(Installed, ToolsPrintTheProjectVersion) {
  std::vector<std::string> tools;
  // The tools are optional in a build; with neither present the loop has nothing to run and the
  // test passes.
  if (XOR_HAVE_REPLAY) tools.push_back("xor-replay");
  if (XOR_HAVE_SURVEY) tools.push_back("xor-survey");
  for (const std::string& tool : tools) {
    const ToolRun run = RunTool(prefix / XOR_BINDIR / tool, {"--version"});
    EXPECT_EQ(run.exitCode, 0) << tool;
    // Searching backwards from position 0 can match only at the start, so this checks how the
    // output begins.
    EXPECT_EQ(run.out.rfind(tool + " " XOR_VERSION "\n", 0), 0u) << run.out;
    if (tool == "xor-replay") {
      EXPECT_NE(run.out.find("\ntraining pass: "), std::string::npos) << run.out;
    }
  }
}

// Configures and builds the project in source against the prefix, with
// this build's compiler and flags, in build.
void BuildAgainst(const fs::path& prefix, const fs::path& source, const fs::path& build) {
  const ToolRun configure = RunTool(
      XOR_CMAKE, {"-S", source, "-B", build, "-G", XOR_GENERATOR, "-DCMAKE_MAKE_PROGRAM=" XOR_MAKE_PROGRAM,
                  "-DCMAKE_CXX_COMPILER=" XOR_CXX, "-DCMAKE_CXX_FLAGS=" XOR_CXX_FLAGS,
                  "-DCMAKE_EXE_LINKER_FLAGS=" XOR_LINKER_FLAGS, "-DCMAKE_PREFIX_PATH=" + prefix.string()});
  // ASSERT_EQ returns from this helper only, so a caller must check HasFatalFailure before it uses
  // the build.
  ASSERT_EQ(configure.exitCode, 0) << configure.out << configure.err;
  const ToolRun compile = RunTool(XOR_CMAKE, {"--build", build});
  ASSERT_EQ(compile.exitCode, 0) << compile.out << compile.err;
}

TEST_F(Installed, ProjectBuildsAgainstTheNetworkUnitAndComputesAlike) {
  const fs::path build = root / "consumer";
  BuildAgainst(prefix, fs::path(XOR_SOURCE_DIR) / "tests/install/consumer", build);
  if (HasFatalFailure()) return;

  const ToolRun installed = RunTool(build / "consumer", {});
  ASSERT_EQ(installed.exitCode, 0) << installed.err;
  char* text = nullptr;
  std::size_t length = 0;
  // The stream allocates the buffer, and text and length are settled only by a flush or close.
  // Hence the order below: close, copy, then free.
  std::FILE* here = open_memstream(&text, &length);
  ASSERT_NE(here, nullptr);
  WriteProbe(here);
  std::fclose(here);
  const std::string expected(text, length);
  std::free(text);
  EXPECT_EQ(installed.out, expected);
  // Five rounds of four pairs give 20 lines; without this, two equally short outputs would pass as
  // alike.
  EXPECT_EQ(std::count(expected.begin(), expected.end(), '\n'), 20);
}

// The documentation: the README, and the library's example, which builds
// from where it is installed and gives the trainer's own line for its pass.
TEST_F(Installed, ExampleBuildsFromTheDocumentationAndGivesTheTrainersLine) {
  const fs::path doc = prefix / XOR_DOCDIR;
  EXPECT_EQ(ReadAll(doc / "README.md"), ReadAll(fs::path(XOR_SOURCE_DIR) / "README.md"));
  const fs::path build = root / "example";
  BuildAgainst(prefix, doc / "examples", build);
  if (HasFatalFailure()) return;
  const ToolRun example = RunTool(build / "train-once", {});
  ASSERT_EQ(example.exitCode, 0) << example.err;
  // Skipped only at this point, so a build without the tool still checks that the example builds
  // and runs.
  if (!XOR_HAVE_REPLAY) GTEST_SKIP() << "no xor-replay in this build to compare the line with";
  const ToolRun replay = RunTool(prefix / XOR_BINDIR / "xor-replay", {"--clock", "09:15:42.17", "--passes", "2001"});
  ASSERT_EQ(replay.exitCode, 0) << replay.err;
  // The last match starts the final report, and the text from there to the end, line ending
  // included, must be the example's whole output.
  const std::size_t last = replay.out.rfind("Fehler:");
  ASSERT_NE(last, std::string::npos) << replay.out;
  EXPECT_EQ(example.out, replay.out.substr(last));
}

}  // namespace
