/*
 * Pins down the JSON form of the self-update plan. Encoding is compared byte for byte, a round
 * trip compares every field, and a table fixes what decoding accepts. Decoding is lenient about
 * key case, unknown members, nulls and surrounding blanks, but strict about value types and
 * syntax.
 */
#include "launcher/selfupdate/plan.h"

#include <gtest/gtest.h>

namespace lum {
namespace {

// Values are picked to expose mistakes: every field differs, so swapped members show; SHA mixes
// upper and lower case, which must survive unchanged; Version holds quotes and a backslash, which
// need escaping.
selfPlan example() {
  selfPlan p;
  p.Parent = 4242;
  p.SHA = "ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef0123456789";
  p.Size = 123456;
  p.Version = "1.0.14 \"beta\"\\";
  p.Nonce = "0123456789abcdef0123456789abcdef";
  p.OldSHA = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  p.OldSize = 654321;
  return p;
}

TEST(SelfPlanTest, IsWrittenCompactlyInItsMemberOrder) {
  EXPECT_EQ(encodeSelfPlan(example()),
            "{\"Parent\":4242,"
            "\"SHA\":\"ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef0123456789\","
            "\"Size\":123456,\"Version\":\"1.0.14 \\\"beta\\\"\\\\\","
            "\"Nonce\":\"0123456789abcdef0123456789abcdef\","
            "\"OldSHA\":\"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\","
            "\"OldSize\":654321}");
  selfPlan controls;
  controls.Version = std::string("a\nb\x01", 4);
  EXPECT_NE(encodeSelfPlan(controls).find("\"Version\":\"a\\nb\\u0001\""), std::string::npos);
}

TEST(SelfPlanTest, ReadsBackWhatItWrites) {
  Result<selfPlan> back = decodeSelfPlan(encodeSelfPlan(example()));
  ASSERT_TRUE(back.has_value()) << back.error().text();
  selfPlan want = example();
  EXPECT_EQ(back->Parent, want.Parent);
  EXPECT_EQ(back->SHA, want.SHA);
  EXPECT_EQ(back->Size, want.Size);
  EXPECT_EQ(back->Version, want.Version);
  EXPECT_EQ(back->Nonce, want.Nonce);
  EXPECT_EQ(back->OldSHA, want.OldSHA);
  EXPECT_EQ(back->OldSize, want.OldSize);
}

TEST(SelfPlanTest, DecodesLikeTheOtherReadersOfThePlan) {
  struct Case {
    const char* document;
    bool decodes;
    int64_t parent;
    std::string nonce;
  };
  // Null and absent members both leave the defaults, 0 and the empty string. Parent spans the
  // signed 64-bit range: 9223372036854775807 is accepted, one more is an error rather than
  // wrapping. 1e3 is refused although its value is whole.
  std::vector<Case> cases = {
      {R"({"parent":7,"NONCE":"ab","nOnCe":"cd"})", true, 7, "cd"},  // any case; later wins
      {R"({"Parent":7,"Extra":{"x":[1,2]},"Nonce":"ab"})", true, 7, "ab"},
      {R"({"Parent":null,"Nonce":null})", true, 0, ""},
      {R"( {"Parent":-3} )", true, -3, ""},
      {R"({"Parent":9223372036854775807})", true, 9223372036854775807, ""},
      {R"({})", true, 0, ""},
      {R"({"Parent":9223372036854775808})", false, 0, ""},
      {R"({"Parent":1.5})", false, 0, ""},
      {R"({"Parent":1e3})", false, 0, ""},
      {R"({"Parent":"7"})", false, 0, ""},
      {R"({"Nonce":7})", false, 0, ""},
      {R"({"Nonce":"ab",})", false, 0, ""},
      {R"({"Nonce":"ab"} x)", false, 0, ""},
      {R"(["Nonce"])", false, 0, ""},
      {R"("plan")", false, 0, ""},
      {"", false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    Result<selfPlan> plan = decodeSelfPlan(c.document);
    ASSERT_EQ(plan.has_value(), c.decodes);
    // A rejected document yields an error and no plan, so there are no fields to compare.
    if (!c.decodes) continue;
    EXPECT_EQ(plan->Parent, c.parent);
    EXPECT_EQ(plan->Nonce, c.nonce);
  }
}

}  // namespace
}  // namespace lum
