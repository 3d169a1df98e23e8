/*
 * Turns download codes and flag masks into readable text, moves server options out of a URL's
 * query into fields, and offers shorter overloads of the server and download calls. Those
 * overloads supply their own result storage and an empty completion, then forward to the fuller
 * versions.
 */
#include <cstdlib>
#include <cstring>

#include "downloader/downloader.h"

namespace ovk {

const char* GetDownloadErrorName(uint32_t code)
{
    // Indexed directly by code, so entry order must match the numeric values; code 9 is already
    // past the end.
    static const char* const names[] = {
        "DOWNLOAD_OK",
        "DOWNLOAD_CANCELED",
        "DOWNLOAD_ERR_FAILURE",
        "DOWNLOAD_ERR_INVALID_ARGUMENT",
        "DOWNLOAD_ERR_REJECTED",
        "DOWNLOAD_ERR_BAD_URL",
        "DOWNLOAD_ERR_NAME_RESOLUTION_FAILED",
        "DOWNLOAD_ERR_PROTOCOL_NOT_SUPPORTED",
        "DOWNLOAD_ERR_NOT_AVAILABLE",
    };
    return code < sizeof names / sizeof names[0] ? names[code] : "NET_ERR_<unknown>";
}

const char* FormatDownloadFlags(uint32_t flags, char* buffer, size_t size)
{
    if (size == 0)
        return buffer;
    static const struct {
        uint32_t bit;
        const char* name;
    } names[] = {
        {DOWNLOAD_FLAG_RETRY, "retry"},
        {DOWNLOAD_FLAG_DISABLE_HOST_RACING, "disable-host-racing"},
        {DOWNLOAD_FLAG_DYNAMIC, "dynamic"},
    };
    // One byte is held back for the terminator.
    BoundedWriter writer{buffer, size - 1};
    if (flags == 0)
        writer.Put("none");
    bool first = true;
    for (const auto& entry : names) {
        // Bits without a table entry are skipped, so a mask holding only such bits yields an empty
        // string, not "none".
        if (!(flags & entry.bit))
            continue;
        if (!first)
            writer.Put('|');
        writer.Put(entry.name);
        first = false;
    }
    buffer[writer.length < size - 1 ? writer.length : size - 1] = '\0';
    return buffer;
}

void DownloadServerInfo::ParseURLOptions()
{
    int value = 0;
    if (url.GetQueryInt("fallback", &value) && value == 1)
        fallback = true;
    if (url.GetQueryInt("maxhosts", &value))
        maxHosts = static_cast<uint32_t>(value);
    // Must come last, since the lookups above read the query being stripped here.
    url = URL(url, URL::ALL & ~URL::QUERY);
}

StandardDownloaderParams::StandardDownloaderParams() : statFile(std::getenv("DL2_STAT_FILE")) {}

DownloadError DownloadServerSet::AddServer(const DownloadServerInfo& info)
{
    // The results outlive a completion that may run after this returns.
    struct Slots {
        uint32_t numHosts = 0;
        DownloadError result = DOWNLOAD_OK;
    };
    auto slots = std::make_shared<Slots>();
    AddServer(info, &slots->numHosts, &slots->result, Action([slots] {}));
    return slots->result;
}

uint64_t Downloader::Download(const DownloadRequest& request, DownloadSink* sink)
{
    // The completion's capture shares ownership, keeping the raw result pointer valid while that
    // action exists.
    auto result = std::make_shared<DownloadError>(DOWNLOAD_OK);
    return Download(request, sink, result.get(), Action([result] {}));
}

} // namespace ovk
