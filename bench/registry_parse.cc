// The decision rows' DOM peer: read the plugin registry below $HOME whole and
// build its document with nlohmann::json::parse, as a reader without a route
// would. Timed with and without a registry, as the file-read floor is; exits
// 1 when the text is no document, so a run that parsed nothing cannot pass.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

int main() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return 64;
  const std::string path = std::string(home) + "/.claude/plugins/installed_plugins.json";
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return 0;
  struct stat st;
  if (fstat(fd, &st) != 0) return 1;
  // Room for the whole file and the read that finds its end.
  std::string text(static_cast<std::size_t>(st.st_size) + 4096, '\0');
  std::size_t used = 0;
  for (;;) {
    if (used == text.size()) text.resize(text.size() + 4096);
    const ssize_t n = read(fd, text.data() + used, text.size() - used);
    if (n < 0) return 1;
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  close(fd);
  text.resize(used);
  const nlohmann::json document = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  return document.is_discarded() ? 1 : 0;
}
