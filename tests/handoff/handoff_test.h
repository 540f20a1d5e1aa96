// Shared by the handoff library's tests: a home with a plugin registry and a
// running program, in a temporary tree.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "helpers/temp_tree.h"

using test_support::TempTree;

class PendingHandoff : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(tree.root() / "home" / ".claude" / "plugins");
    self = tree.file("self/quon.exe", "self");
  }
  std::filesystem::path home() const { return tree.root() / "home"; }
  void registry(const std::string& text) { tree.file("home/.claude/plugins/installed_plugins.json", text, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write); }
  std::string registry_naming(const std::filesystem::path& dir) {
    return R"({"plugins":{"kvt@drovia":[{"installPath":)" + nlohmann::json(dir.string()).dump() + "}]}}";
  }
  TempTree tree;
  std::filesystem::path self;
};

