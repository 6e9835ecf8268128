#pragma once
#include <filesystem>

// "Zelvo AI Bridge" in the roaming application-data folder (or below "." when there is none).
std::filesystem::path settings_dir();
std::filesystem::path config_path();
std::filesystem::path zelvo_connect_path();
