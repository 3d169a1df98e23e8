// Proxy variables are the user's text: reading http_proxy, https_proxy,
// all_proxy and no_proxy from any bytes must give an answer, never a fault.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fetcher/proxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Fields split at NUL bytes: URL, http_proxy, https_proxy, all_proxy, no_proxy.
    std::string fields[5];
    int index = 0;
    for (size_t i = 0; i < size && index < 5; ++i) {
        if (data[i] == 0)
            ++index;
        else
            fields[index] += static_cast<char>(data[i]);
    }
    ovk::EnvSyncProxyInfoService service([&fields](const char* name) -> const char* {
        const std::string n = name;
        if (n == "http_proxy")
            return fields[1].c_str();
        if (n == "https_proxy")
            return fields[2].c_str();
        if (n == "all_proxy")
            return fields[3].c_str();
        if (n == "no_proxy")
            return fields[4].c_str();
        return nullptr;
    });
    ovk::URL url(fields[0].c_str());
    std::string proxy = service.FindProxy(url);
    ovk::ProxyBypassMatches(fields[0], fields[4]);
    ovk::ChooseProxy(fields[1], fields[2]);
    ovk::MaskUserInfo(proxy);
    return 0;
}
