#include <cstring>

#include "util/bigendian.h"
#include "util/log.h"
#include "util/vaxo/taggedmanifest.h"

namespace vaxo {

namespace internal {

void LogTaggedManifest(int level, const char* category, const char* format, const std::string* text, uint32_t value)
{
    if (text)
        VAXO_LOGA(level, category, format, *text);
    else if (std::strstr(format, "%d"))
        VAXO_LOGA(level, category, format, value);
    else
        VAXO_LOG(level, category, format);
}

}  // namespace internal

void InstallManifest::DefineColumns()
{
    m_reader.AddField("CKey", &InstallEntry::CKey, PSV_FIELD_REQUIRED);
    m_reader.AddField("CSize", &InstallEntry::CSize, PSV_FIELD_REQUIRED);
    m_reader.AddField("EKey", &InstallEntry::EKey, 0);
    m_reader.AddField("ESize", &InstallEntry::ESize, 0);
    m_reader.AddGetSetField(
        "Tags", [this](const InstallEntry& e) { return GetEntryTagsText(e); },
        [this](InstallEntry& e, const std::string& text) { return SetEntryTags(e, text); }, 0);
    m_reader.AddField("Install", &InstallEntry::name, PSV_FIELD_REQUIRED);
}

size_t InstallManifest::Parse(const uint8_t* data, size_t size)
{
    if (size < 10 || data[0] != 'I' || data[1] != 'N' || data[2] != 1)
        return 0;
    const uint32_t hashSize = data[3];
    const uint32_t tagCount = uint32_t(data[4]) << 8 | data[5];
    const uint32_t entryCount = internal::ReadBigEndian32(data + 6);
    if (entryCount == 0 || hashSize > Key::MAX_SIZE || hashSize == 0)
        return 0;
    const size_t tagBytes = m_tags.InitFromBinary(data + 10, size - 10, tagCount, entryCount);
    if (tagBytes == 0)
        return 0;
    size_t p = 10 + tagBytes;
    // Every entry needs a name terminator, its key and its size: refuse counts
    // the data cannot hold before making the entries.
    const uint64_t least = uint64_t{entryCount} * (hashSize + 5);
    if (least > size - p)
        return 0;
    std::vector<InstallEntry> entries(entryCount);
    for (uint32_t i = 0; i < entryCount; ++i) {
        const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(data + p, 0, size - p));
        if (!nul)
            return 0;
        InstallEntry& e = entries[i];
        e.name.assign(reinterpret_cast<const char*>(data + p), static_cast<size_t>(nul - (data + p)));
        p = static_cast<size_t>(nul - data) + 1;
        if (size - p < hashSize + 4)
            return 0;
        e.CKey = Key(data + p, hashSize);
        p += hashSize;
        e.CSize = internal::ReadBigEndian32(data + p);
        p += 4;
        e.ordinal = i;
    }
    m_entries = std::move(entries);
    m_numEntries = entryCount;
    return p;
}

}  // namespace vaxo
