#include "handoff/install_path.h"

namespace handoff {

std::optional<std::string_view> extract_install_path(const nlohmann::json& registry) noexcept {
  // Each lookup takes a string_view key so that nlohmann's transparent
  // comparator finds members without building a std::string.
  using namespace std::string_view_literals;
  if (!registry.is_object()) return std::nullopt;
  auto plugins = registry.find("plugins"sv);
  if (plugins == registry.end() || !plugins->is_object()) return std::nullopt;
  auto entries = plugins->find("kvt@drovia"sv);
  if (entries == plugins->end() || !entries->is_array() || entries->empty()) return std::nullopt;
  const nlohmann::json& first = entries->front();
  if (!first.is_object()) return std::nullopt;
  auto install_path = first.find("installPath"sv);
  if (install_path == first.end() || !install_path->is_string()) return std::nullopt;
  const auto& text = install_path->get_ref<const nlohmann::json::string_t&>();
  return std::string_view(text);
}

}  // namespace handoff
