// The order a run starts its cases in.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runner/registry.h"

namespace {

// Cases a, b, c, ... in registry order.
std::vector<runner::TestCase> cases_named(std::size_t count) {
  std::vector<runner::TestCase> cases(count);
  // One letter per case, so 5 cases give a to e; a count above 26 would run past z.
  for (std::size_t i = 0; i < count; ++i) cases[i].name = std::string(1, static_cast<char>('a' + i));
  return cases;
}

std::string names(const std::vector<const runner::TestCase*>& order) {
  std::string text;
  for (const runner::TestCase* c : order) text += c->name;
  return text;
}

// The pointers borrow from `cases`, which must outlive every use of them.
std::vector<const runner::TestCase*> pointers(const std::vector<runner::TestCase>& cases) {
  std::vector<const runner::TestCase*> p;
  for (const auto& c : cases) p.push_back(&c);
  return p;
}

TEST(StartOrder, RegistryOrderWithoutASeed) {
  // The temporary cases live until the end of this full expression, long enough for `names` to
  // copy their letters.
  EXPECT_EQ(names(runner::start_order(pointers(cases_named(5)), std::nullopt)), "abcde");
  EXPECT_EQ(names(runner::start_order({}, std::nullopt)), "");
}

TEST(StartOrder, ASeedShufflesTheSameWayEveryTime) {
  const auto cases = cases_named(8);
  const std::string shuffled = names(runner::start_order(pointers(cases), 42));
  EXPECT_EQ(names(runner::start_order(pointers(cases), 42)), shuffled);
  // Sorting a copy shows that the shuffle neither drops nor repeats a case.
  std::string sorted = shuffled;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, "abcdefgh");
  // Holds only while seed 42 yields something other than registry order.
  EXPECT_NE(shuffled, "abcdefgh");
}

}  // namespace
