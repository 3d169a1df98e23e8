#pragma once
// Text tables built by the real builder from the repository's locale list and
// small source tables under tests/fixtures/text, so the tests do not depend
// on the wording of the shipped texts.

#include "platform/resources.h"
#include "textbuild.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Bootstrapper::testing {

struct FixtureTables {
    std::vector<std::uint8_t> strings;
    std::vector<std::uint8_t> agt;
    std::vector<std::uint8_t> bts;
};

inline const FixtureTables& GetFixtureTables()
{
    static const FixtureTables tables = [] {
        const std::string fixtures = CRV_TEST_SOURCE_DIR "/tests/fixtures/text";
        textbuild::Sources sources{CRV_REPO_ROOT "/resources/text/locales.json", fixtures + "/strings",
                                   fixtures + "/errors"};
        textbuild::Output output;
        std::string error;
        EXPECT_TRUE(textbuild::Build(sources, output, error)) << error;
        FixtureTables built;
        built.strings = output.strings;
        for (auto& [category, bytes] : output.errorTables) {
            (category == "AGT" ? built.agt : built.bts) = bytes;
        }
        return built;
    }();
    return tables;
}

// Puts resources in front of the built-in ones while alive.
class ScopedResources {
public:
    explicit ScopedResources(std::vector<platform::ResourceEntry> entries) : entries_(std::move(entries))
    {
        platform::RegisterResources(entries_.data(), entries_.size());
    }
    ~ScopedResources() { platform::UnregisterResources(entries_.data()); }
    ScopedResources(const ScopedResources&) = delete;
    ScopedResources& operator=(const ScopedResources&) = delete;

private:
    std::vector<platform::ResourceEntry> entries_;
};

inline platform::ResourceEntry Entry(const char* type, const char* name, const std::vector<std::uint8_t>& bytes)
{
    return {type, name, bytes.data(), bytes.size()};
}

}  // namespace Bootstrapper::testing
