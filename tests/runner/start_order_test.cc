// The order a run starts its cases in.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runner/registry.h"

namespace {

// Cases in registry order (by name), with their costs.
std::vector<runner::TestCase> cases_costing(const std::vector<std::uint32_t>& costs) {
  std::vector<runner::TestCase> cases;
  for (std::size_t i = 0; i < costs.size(); ++i) {
    runner::TestCase c;
    c.name = std::string(1, static_cast<char>('a' + i));
    c.cost = runner::Cost{costs[i]};
    cases.push_back(std::move(c));
  }
  return cases;
}

std::string names(const std::vector<const runner::TestCase*>& order) {
  std::string text;
  for (const runner::TestCase* c : order) text += c->name;
  return text;
}

std::vector<const runner::TestCase*> pointers(const std::vector<runner::TestCase>& cases) {
  std::vector<const runner::TestCase*> p;
  for (const auto& c : cases) p.push_back(&c);
  return p;
}

TEST(StartOrder, LongestFirstOnManyThreadsNameOrderOtherwise) {
  struct Row {
    std::vector<std::uint32_t> costs;  // of a, b, c, ...
    std::size_t threads;
    const char* order;
  };
  const Row rows[] = {
      {{0, 5, 0, 9, 5}, 2, "dbeac"},  // equal costs keep name order
      {{0, 5, 0, 9, 5}, 8, "dbeac"},
      {{0, 5, 0, 9, 5}, 1, "abcde"},  // one thread: the order cases finish in is the name order
      {{0, 0, 0}, 4, "abc"},          // no costs said
      {{}, 2, ""},
  };
  for (const Row& row : rows) {
    const auto cases = cases_costing(row.costs);
    EXPECT_EQ(names(runner::start_order(pointers(cases), row.threads, std::nullopt)), row.order)
        << row.threads << " threads";
  }
}

TEST(StartOrder, ASeedShufflesTheSameWayWhateverTheCostsAndThreads) {
  const auto costed = cases_costing({0, 5, 0, 9, 5, 1, 0, 3});
  const auto plain = cases_costing({0, 0, 0, 0, 0, 0, 0, 0});
  const std::string shuffled = names(runner::start_order(pointers(plain), 1, 42));
  EXPECT_EQ(names(runner::start_order(pointers(costed), 4, 42)), shuffled);
  EXPECT_EQ(names(runner::start_order(pointers(costed), 1, 42)), shuffled);
  std::string sorted = shuffled;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, "abcdefgh");
  EXPECT_NE(shuffled, "abcdefgh");
}

}  // namespace
