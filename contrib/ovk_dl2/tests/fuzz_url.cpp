// URL texts from the outside (server prefixes, redirect targets): parsing,
// composing and reading back must agree, and merging and the query readers
// must stay inside the URL's buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>

#include "net/url.h"

namespace {
std::string g_input;
void Check(bool ok)
{
    if (!ok) {
        fprintf(stderr, "FAIL on [%s]\n", g_input.c_str());
        abort();
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Two texts split at the first NUL: the URL and a second one to merge.
    std::string input(reinterpret_cast<const char*>(data), size);
    g_input = input;
    size_t split = input.find('\0');
    std::string first = input.substr(0, split);
    std::string second = split == std::string::npos ? "" : input.substr(split + 1);

    ovk::URL url(first.c_str());
    const std::string composed = url.ToString();
    ovk::URL again(composed.c_str());
    // A URL that parsed reads back as itself from its composed text.
    if (!url.IsEmpty()) {
        Check(again == url);
        Check(again.ToString() == composed);
    }
    for (unsigned mask : {ovk::URL::PATH | ovk::URL::QUERY, ovk::URL::HOST | ovk::URL::PORT | ovk::URL::HOST_HEADER,
                          0u}) {
        std::string part = url.ToString(mask);
        Check(part.size() <= composed.size() || mask & ovk::URL::HOST_HEADER);
    }

    ovk::URL other(second.c_str());
    ovk::URL merged(url);
    merged.Merge(other);
    merged.ToString();
    ovk::URL appended = url.Append(second.c_str());
    appended.ToString();

    const char* value = nullptr;
    size_t length = 0;
    for (const char* name : {"offset", "size", "fallback", "maxhosts", ""}) {
        if (url.FindQueryParameter(name, &value, &length)) {
            Check(url.Query() != nullptr);
            Check(value >= url.Query() && value + length <= url.Query() + strlen(url.Query()));
        }
        int number = 0;
        url.GetQueryInt(name, &number);
        Check(number >= 0);
    }
    return 0;
}
