// Response header recognition and parsing on arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "fetcher/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* bytes = reinterpret_cast<const char*>(data);
    int64_t end = ovk::FindHTTPHeaderEnd(bytes, size);
    // The parser also gets the whole input when no header end was found, so cut-off and malformed
    // headers reach it too.
    ovk::HTTPResponseHeader whole(bytes, size);
    if (end > 0) {
        ovk::HTTPResponseHeader h(bytes, static_cast<size_t>(end));
        if (h.IsValid()) {
            (void)h.FindField("Location");
            ovk::HTTPResponseHeader copy;
            copy = h;
        }
    }
    ovk::HTTPTransferCoding codings[4];
    uint32_t count;
    // The raw input has no terminator. This copy supplies one, and the text parsers then see only
    // the bytes before the first NUL.
    std::string text(bytes, size);
    ovk::ParseHTTPTransferEncoding(text.c_str(), codings, &count);
    ovk::URL url(text.c_str());
    (void)url.ToString();
    return 0;
}
