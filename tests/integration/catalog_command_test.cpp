// The real `lum catalog` program, as publishers run it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/lum_command.h"
#include "tests/support/portable.h"
#include "tests/support/temp_dir.h"

namespace lum {
namespace {

using test::LumRun;
using test::runLum;

// Writes small catalogs to a temporary folder, runs `lum catalog` on each and compares all three
// results exactly. An accepted catalog comes back in its normal spelling, with LF ends and `01` as
// `1`. A refused one gives exit code 1, a wrong call 2, both with the error alone.
TEST(CatalogCommand, PrintsTheCatalogAsWrittenOrTheErrorAlone) {
  test::TempDir dir;
  const std::string h(64, 'c');
  // Read with CR LF ends and a leading zero, printed in the written form.
  test::writeFile(dir / "good.RFI", "LFRF1\r\nA\t01\tbase\t\t" + h + "\t606\t1\tBVR2\r\n" +
                                        "R\t1\tstone.dds\tResource/tex/stone.dds\t" + h +
                                        "\t512\t777\t\t1\r\n");
  // The archive line differs in its seventh field, 0 where the good catalog has 1, and the
  // resource still refers to archive 1.
  test::writeFile(dir / "inactive.RFI", "LFRF1\nA\t1\tbase\t\t" + h + "\t606\t0\tBVR2\n" +
                                            "R\t1\tp\tResource/a\t" + h + "\t1\t2\t\t1\n");
  struct Case {
    std::vector<std::string> arguments;
    int exitCode;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"catalog", dir / "good.RFI"},
       0,
       "LFRF1\nA\t1\tbase\t\t" + h + "\t606\t1\tBVR2\nR\t1\tstone.dds\tResource/tex/stone.dds\t" +
           h + "\t512\t777\t\t1\n",
       ""},
      {{"catalog", dir / "inactive.RFI"}, 1, "", "resource references missing/inactive RF archive\n"},
      {{"catalog", dir / "missing.RFI"}, 1, "", "open " + dir / "missing.RFI" + ": " + test::systemText(test::code::notFound()) + "\n"},
      {{"catalog"}, 2, "", "Aufruf: lum catalog DATEI\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    LumRun run = runLum(c.arguments);
    EXPECT_EQ(run.ExitCode, c.exitCode);
    // Empty for each failing case: the resource error is found on the second record, yet nothing
    // of the first may have been printed by then.
    EXPECT_EQ(run.Out, c.out);
    EXPECT_EQ(run.Err, c.err);
  }
}

}  // namespace
}  // namespace lum
