// The install directory that the plugin registry records for the kvt plugin.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace handoff {

// Reads, from a parsed plugin registry document (installed_plugins.json), the
// install directory registered for the kvt plugin: the "installPath" string of
// the first entry under plugins["kvt@drovia"]. Any other shape of the document
// gives no result. The view points into `registry` and lives as long as the
// document does, unchanged. Allocates nothing, touches no file, cannot fail.
std::optional<std::string_view> extract_install_path(const nlohmann::json& registry) noexcept;

}  // namespace handoff
