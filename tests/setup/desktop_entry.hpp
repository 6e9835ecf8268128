#pragma once
// A desktop entry's Exec line read back the way a desktop session does: key-file unescaping,
// field-code expansion ("%%" is a percent sign), then shell-style splitting. Empty when the entry
// cannot be read.
#include <filesystem>
#include <glib.h>
#include <string>
#include <vector>

inline std::vector<std::string> desktop_exec_argv(const std::filesystem::path& entry) {
  GKeyFile* file = g_key_file_new();
  std::vector<std::string> out;
  if (g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, nullptr)) {
    gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
    std::string expanded;
    for (const char* p = exec; p && *p; ++p) {
      if (p[0] == '%' && p[1] == '%') {
        ++p;
      }
      expanded += *p;
    }
    gchar** argv = nullptr;
    if (exec != nullptr && g_shell_parse_argv(expanded.c_str(), nullptr, &argv, nullptr)) {
      for (gchar** a = argv; *a; ++a) {
        out.emplace_back(*a);
      }
      g_strfreev(argv);
    }
    g_free(exec);
  }
  g_key_file_free(file);
  return out;
}
