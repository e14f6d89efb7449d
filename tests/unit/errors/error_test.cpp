/*
 * Tests how errors carry their text, kind and platform code through wrapping, and how the
 * early-return macros hand them on. wrap keeps an error argument as the cause, so kind checks and
 * firstPlatformCode() look down the chain, while errorf only formats text. Small functions on even
 * and odd numbers give the macros a failure at a chosen step.
 */
#include "errors/error.h"

#include <gtest/gtest.h>

#include "errors/result.h"

namespace lum {
namespace {

TEST(ErrorTest, WrapJoinsTextAndKeepsCauseThroughTheChain) {
  Error root("open /x: No such file or directory", ErrorKind::NotFound, 2);
  // The cause need not be the first argument: 3 fills the first placeholder and root is still
  // kept.
  Error mid = wrap("resources[{}].file: {}", 3, root);
  Error top = wrap("Server nicht erreichbar: {}", mid);

  EXPECT_EQ(top.text(),
            "Server nicht erreichbar: resources[3].file: open /x: No such file or directory");
  ASSERT_NE(top.cause(), nullptr);
  EXPECT_EQ(top.cause()->text(), mid.text());
  EXPECT_TRUE(isNotFound(top));
  EXPECT_FALSE(isCancelled(top));
  EXPECT_EQ(top.firstPlatformCode(), 2);
  // platformCode() covers the error itself alone; the 2 found above belongs to root, two causes
  // down.
  EXPECT_EQ(top.platformCode(), std::nullopt);
}

TEST(ErrorTest, WrapKeepsOnlyTheFirstErrorArgumentAndPrintsTheRest) {
  // The rollback's "%w; ... %v": the first error is the cause, the second only text.
  Error cause("Ziel belegt", ErrorKind::SharingViolation);
  Error undo("Zugriff verweigert", ErrorKind::AccessDenied);
  Error e = wrap("{}; Ruecksicherung von {} aus {} fehlgeschlagen: {}", cause, "a", "b", undo);
  EXPECT_EQ(e.text(), "Ziel belegt; Ruecksicherung von a aus b fehlgeschlagen: Zugriff verweigert");
  EXPECT_TRUE(isSharingViolation(e));
  EXPECT_FALSE(isAccessDenied(e));
}

TEST(ErrorTest, ErrorfPrintsButKeepsNothing) {
  Error cause("x", ErrorKind::NotFound);
  Error e = errorf("gesehen: {}", cause);
  EXPECT_EQ(e.text(), "gesehen: x");
  EXPECT_EQ(e.cause(), nullptr);
  EXPECT_FALSE(isNotFound(e));
}

Result<int> half(int v) {
  if (v % 2 != 0) return std::unexpected(errorf("{} ist ungerade", v));
  return v / 2;
}

// Either step can fail: 8 gives 4, then 2, but 6 gives 3, which the second call rejects, so the
// error names 3 and not 6.
Result<int> quarter(int v) {
  LUM_ASSIGN_OR_RETURN(int h, half(v));
  LUM_ASSIGN_OR_RETURN(int q, half(h));
  return q;
}

Result<void> checkEven(int v) {
  // The halved value is dropped; just the failure matters, and it passes from a Result<int> into a
  // Result<void>.
  LUM_TRY(half(v));
  return ok();
}

TEST(ErrorTest, EarlyReturnMacrosPassTheFirstErrorOn) {
  EXPECT_EQ(quarter(8).value(), 2);
  ASSERT_FALSE(quarter(6).has_value());
  EXPECT_EQ(quarter(6).error().text(), "3 ist ungerade");
  EXPECT_TRUE(checkEven(4).has_value());
  EXPECT_EQ(checkEven(5).error().text(), "5 ist ungerade");
}

Result<void> missing() { return std::unexpected(Error("weg", ErrorKind::NotFound, 2)); }

Result<int> assignedWithContext(int index) {
  // The error fills the last placeholder, after the given arguments: index 3 yields
  // "resources[3].size: 3 ist ungerade".
  LUM_ASSIGN_OR_RETURN(int h, half(index), "resources[{}].size: {}", index);
  return h;
}

TEST(ErrorTest, AContextWrapsTheErrorAndKeepsItsCause) {
  // The macro returns from the function around it, so it runs in a lambda called at once, whose
  // result can then be checked.
  auto tried = []() -> Result<void> {
    LUM_TRY(missing(), "Server nicht erreichbar: {}");
    return ok();
  }();
  ASSERT_FALSE(tried.has_value());
  EXPECT_EQ(tried.error().text(), "Server nicht erreichbar: weg");
  ASSERT_NE(tried.error().cause(), nullptr);
  EXPECT_TRUE(isNotFound(tried.error()));
  EXPECT_EQ(tried.error().firstPlatformCode(), 2);

  EXPECT_EQ(assignedWithContext(4).value(), 2);
  ASSERT_FALSE(assignedWithContext(3).has_value());
  EXPECT_EQ(assignedWithContext(3).error().text(), "resources[3].size: 3 ist ungerade");
  EXPECT_EQ(assignedWithContext(3).error().cause()->text(), "3 ist ungerade");
}

}  // namespace
}  // namespace lum
