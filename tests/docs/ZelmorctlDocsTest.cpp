// docs/zelmorctl.md lists what zelmorctl probe says when the pack does not
// answer: every verdict's text, as the battery code words it.
#include "battery/AnswerFinder.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ZelmorctlDocs, ListsEveryVerdictOfTheProbe)
{
    const std::string page = readText(std::string(ZELMOR_SOURCE_DIR) + "/docs/zelmorctl.md");
    ASSERT_FALSE(page.empty());
    for (WireVerdict v : {WireVerdict::OTHER_ADDRESS, WireVerdict::BAD_CHECKSUM, WireVerdict::NOISE,
                          WireVerdict::ECHO_ONLY, WireVerdict::OTHER_CID, WireVerdict::SILENT})
        EXPECT_NE(page.find(std::string("`") + wireVerdictText(v)), std::string::npos)
            << "docs/zelmorctl.md does not list \"" << wireVerdictText(v) << "\"";
}

}  // namespace
