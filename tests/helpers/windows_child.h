// Starting a child by hand on Windows, for tests that need its handles or a
// console of their own: the environment block it is given. And the clock
// processes are told apart by: their creation times.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cwchar>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32.h"

namespace test_support {

using platform::compare_variable_names;
using platform::variable_name;

// Our environment with `additions` ("NAME=value") added or replacing those of
// the same name, sorted as the system keeps it (the hidden entries first),
// double-NUL terminated.
inline std::wstring environment_block(const std::vector<std::string>& additions) {
  std::vector<std::wstring> added, entries;
  for (const auto& a : additions) added.push_back(platform::to_utf16(a).value_or(L""));
  if (wchar_t* inherited = ::GetEnvironmentStringsW()) {
    for (const wchar_t* e = inherited; *e; e += std::wcslen(e) + 1) {
      const std::wstring_view entry(e);
      if (std::none_of(added.begin(), added.end(), [&](const std::wstring& a) {
            return compare_variable_names(variable_name(a), variable_name(entry)) == 0;
          }))
        entries.emplace_back(entry);
    }
    ::FreeEnvironmentStringsW(inherited);
  }
  entries.insert(entries.end(), added.begin(), added.end());
  std::stable_sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    if (a.starts_with(L'=') != b.starts_with(L'=')) return a.starts_with(L'=');
    return compare_variable_names(variable_name(a), variable_name(b)) < 0;
  });
  std::wstring block;
  for (const auto& e : entries) block += e + L'\0';
  block += L'\0';
  return block;
}

// A FILETIME count (100 ns units since 1601, as GetProcessTimes gives a
// creation time) as a moment of the system clock (since 1970).
inline std::chrono::system_clock::time_point from_filetime(std::uint64_t ticks) {
  constexpr std::uint64_t ticks_from_1601_to_1970 = 116444736000000000ULL;
  using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      Ticks(static_cast<std::int64_t>(ticks) - static_cast<std::int64_t>(ticks_from_1601_to_1970))));
}

inline std::chrono::system_clock::time_point from_filetime(FILETIME t) {
  return from_filetime((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
}

}  // namespace test_support
