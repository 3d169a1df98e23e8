#pragma once
// The user hive's file of a registry fuzz target: a store of its own below
// the temporary folder, gone at exit, whose notices go nowhere.
#include "platform/registry.h"

#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

inline const std::string& FuzzHiveFile(const char* prefix)
{
    namespace reg = platform::registry;
    static const std::string file = [prefix] {
        static const auto root = std::filesystem::temp_directory_path() / (prefix + std::to_string(::getpid()));
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(root, ec);
        });
        reg::SetStoreRoot(root.string());
        reg::SetNoticeSink([](const std::string&) {});
        std::filesystem::create_directories(reg::StoreFolder(reg::Hive::CurrentUser));
        return reg::StoreFolder(reg::Hive::CurrentUser) + "/user-registry.json";
    }();
    return file;
}
