/*
 * Fetches and reads the small text tables that an update depends on: versions, CDN servers and
 * product configuration. FetchRemoteVersionInfo loads the versions table and keeps its build
 * number, which Download requires to be nonzero before it picks the branch row, the servers and
 * the configuration. The configuration comes from the CDN by its key or, failing that, from the
 * patch service's blob, which must match a digest fetched before it. The cancel flag is tested
 * after transfers, so that a quit is not reported as an error.
 */
#include <algorithm>
#include <cstring>
#include <sstream>

#include <ovk/base/md5.h>

#include "bootstrapper/vaxo_product.h"
#include "vaxo_product_log.h"

namespace Bootstrapper {

namespace {

// Tokens between CR, LF and '|'; adjacent separators give empty tokens.
std::vector<std::string> SplitBlobs(const std::string& text)
{
    // One empty token at the start makes back() valid from the first character on. The text
    // "a|b\r\n" gives a, b and two empty tokens.
    std::vector<std::string> tokens(1);
    for (char c : text) {
        if (c == '\r' || c == '\n' || c == '|') {
            tokens.emplace_back();
        } else {
            tokens.back() += c;
        }
    }
    return tokens;
}

// Outside text in a log line, cut to a readable length.
std::string Excerpt(const std::string& text)
{
    constexpr std::size_t kLimit = 1024;
    return text.size() <= kLimit ? text : text.substr(0, kLimit) + "...";
}

}  // namespace

// The digest is the second token after the first one that reads exactly "all": in "all|x|d" it is
// d. On false the output is left as it was.
bool ReadBlobsDigest(const std::string& blobs, std::string* md5)
{
    const std::vector<std::string> tokens = SplitBlobs(blobs);
    const auto all = std::find(tokens.begin(), tokens.end(), "all");
    // The distance counts "all" itself, so 3 means that two tokens follow and all + 2 can be read.
    // For "all|x" it is 2.
    if (all == tokens.end() || tokens.end() - all < 3) {
        return false;
    }
    *md5 = *(all + 2);
    return true;
}

bool BlobDigestMatches(const std::string& md5, const std::string& body)
{
    vaxo::Key expected;
    // The parse has to account for the whole text, so a digest with something left over is
    // refused. Empty text is tested first, because a result of 0 would equal its size of 0.
    if (md5.empty() || expected.ParseHex(md5.c_str(), md5.size()) != md5.size()) {
        return false;
    }
    std::uint8_t digest[16];
    ovk::Md5Digest(digest, body.data(), body.size());
    return expected == vaxo::Key(digest, 16);
}

bool VaxoProduct::FetchRemoteVersionInfo(const Progress& progress)
{
    progress(0.0f);
    // Once a build number is known, further calls skip the transfer and just report 0 and 1 to the
    // progress callback.
    if (remoteBuildNumber_ == 0) {
        LogVaxo(LOG_INFO, "Fetching remote version info for " + parameters_.productCode);
        const ErrorCode r = ParseVersions();
        if (cancelled_.load()) {
            // A quit is no failure to show; nothing was synced.
            remoteBuildNumber_ = 0;
            return false;
        }
        if (r != ErrorCode::None) {
            LogVaxo(LOG_ERROR, "Failed to download versions file");
            ReportError(r, std::string());
            return false;
        }
    }
    progress(1.0f);
    return true;
}

VaxoProduct::ErrorCode VaxoProduct::ParseVersions()
{
    std::string text;
    const ErrorCode r = FetchPatchServiceTable("versions", text);
    // A cancelled fetch may still return None here. The build number then stays unset, and
    // FetchRemoteVersionInfo tests the flag before it looks at the result.
    if (r != ErrorCode::None || cancelled_.load()) {
        return r;
    }
    // The table is kept in a member because Download calls SelectBranch on it again later.
    versions_ = std::make_unique<vaxo::VersionInfo>();
    std::istringstream in(text);
    versions_->Load(in);
    const vaxo::VersionInfoEntry* row = SelectBranch();
    if (!row) {
        // The build number stays 0 here, so Download would refuse to start.
        return ErrorCode::Network;
    }
    remoteBuildNumber_ = static_cast<std::int32_t>(row->buildId);
    return ErrorCode::None;
}

// Tries the wanted branch, then the fallback if one is named; nullptr means neither has a row. The
// versions table must be loaded already: ParseVersions does so just before its call, and Download
// first checks for a nonzero build number.
const vaxo::VersionInfoEntry* VaxoProduct::SelectBranch()
{
    if (const vaxo::VersionInfoEntry* row = versions_->Find(parameters_.branch)) {
        return row;
    }
    LogVaxo(LOG_ERROR, "Branch not found in build config, " + parameters_.branch);
    if (parameters_.fallbackBranch.empty()) {
        return nullptr;
    }
    if (const vaxo::VersionInfoEntry* row = versions_->Find(parameters_.fallbackBranch)) {
        return row;
    }
    LogVaxo(LOG_ERROR, "Fallback branch not found in build config, " + parameters_.fallbackBranch);
    return nullptr;
}

// Leaves the parsed table with the caller and adds the chosen row's servers to the downloader's
// set. None means that a row for the region or for "us" exists, which Download relies on when it
// repeats the lookup.
VaxoProduct::ErrorCode VaxoProduct::SelectCdns(vaxo::CDNInfo& cdns)
{
    std::string text;
    const ErrorCode r = FetchPatchServiceTable("cdns", text);
    if (r != ErrorCode::None || cancelled_.load()) {
        return r;
    }
    std::istringstream in(text);
    cdns.Load(in);
    const vaxo::CDNInfoEntry* row = cdns.Find(parameters_.region);
    if (!row) {
        LogVaxo(LOG_ERROR, "Region not found in config, " + parameters_.region);
        // For "us" itself there is no other region to fall back to.
        if (parameters_.region == "us") {
            return ErrorCode::Network;
        }
        row = cdns.Find("us");
        if (!row) {
            LogVaxo(LOG_ERROR, "Fallback region not found in config, us");
            return ErrorCode::Network;
        }
    }
    const std::shared_ptr<ovk::DownloadServerSet> set = downloader_->GetServerSet("cdns");
    for (const std::string& serverUrl : row->GetServerURLs()) {
        ovk::DownloadServerInfo server{ovk::URL(serverUrl)};
        server.ParseURLOptions();
        // A server that cannot be added costs a warning, not the update; the result is still None.
        if (!set || set->AddServer(server) != ovk::DOWNLOAD_OK) {
            LogVaxo(LOG_WARNING, "Failed to add cdn url to server set " + serverUrl);
        }
    }
    return ErrorCode::None;
}

VaxoProduct::ErrorCode VaxoProduct::FetchProductConfig(const vaxo::Key& key, const std::string& configPath,
                                                       ProductConfig& config)
{
    std::string text;
    bool fetched = false;
    // Without a key or a path no CDN address can be built, and the blob further down is used
    // instead.
    if (!key.empty() && !configPath.empty()) {
        char keyPath[2 * vaxo::Key::MAX_SIZE + 8];
        key.FormatCdnPath(keyPath, sizeof keyPath);
        const ovk::URL url = ovk::URL::FromPath(configPath.c_str()).Append(keyPath);
        fetched = DownloadPatchServiceFile(url, "cdns", text) == ErrorCode::None;
        // The configuration is named by the MD5 of its bytes.
        if (fetched && key.size() == 16 && !BlobDigestMatches(key.ToString(), text)) {
            LogVaxo(LOG_ERROR, "Product config does not match its key " + key.ToString());
            text.clear();
            fetched = false;
        }
    }
    // The code returned here is not shown to anyone, since Download tests the cancel flag before
    // the result.
    if (cancelled_.load()) {
        return ErrorCode::Network;
    }
    // Reached with nothing usable when the key or path was missing, the transfer failed or the
    // digest did not match.
    if (!fetched) {
        const ErrorCode r = FetchProductConfigBlob(text);
        if (r != ErrorCode::None) {
            return r;
        }
    }
    // Text that does not parse is only logged here; the checks for tags and update method decide
    // the outcome.
    const std::string invalid = parser_->Parse(text);
    if (!invalid.empty()) {
        LogVaxo(LOG_ERROR, "Product config is not a JSON object: " + invalid);
    }
    config.tags = parser_->GetTags();
    if (config.tags.empty()) {
        LogVaxo(LOG_ERROR, "Missing tags in product config");
        return ErrorCode::Network;
    }
    config.updateMethod = parser_->GetUpdateMethod();
    if (config.updateMethod.empty()) {
        LogVaxo(LOG_ERROR, "Missing update method in product config");
        return ErrorCode::Network;
    }
    return ErrorCode::None;
}

// Fills the output only with a blob that matches its listed digest; on failure the output is left
// empty.
VaxoProduct::ErrorCode VaxoProduct::FetchProductConfigBlob(std::string& out)
{
    out.clear();
    const ovk::URL blobsUrl = patchServiceUrl_.Append("blobs");
    const ovk::URL blobUrl = patchServiceUrl_.Append("blob/game");

    // Without its digest the blob is not taken: it comes over plain HTTP.
    std::string metadata;
    // The digest list comes first, so a blob that could not be checked is not even requested.
    ErrorCode r = DownloadPatchServiceFile(blobsUrl, "patch-service", metadata);
    if (r != ErrorCode::None) {
        LogVaxo(LOG_ERROR, "Failed to obtain product config metadata for validation");
        return r;
    }
    std::string md5;
    if (!ReadBlobsDigest(metadata, &md5)) {
        LogVaxo(LOG_ERROR, "Failed to parse blobs file for " + parameters_.productCode + ". Content: \"" +
                               Excerpt(metadata) + "\"");
        return ErrorCode::Network;
    }

    r = DownloadPatchServiceFile(blobUrl, "patch-service", out);
    if (r != ErrorCode::None) {
        // A failed transfer may have left part of the text behind.
        out.clear();
        return r;
    }
    if (!BlobDigestMatches(md5, out)) {
        LogVaxo(LOG_ERROR, "Blob md5 mismatch, got=" + Excerpt(md5));
        out.clear();
        return ErrorCode::Network;
    }
    return ErrorCode::None;
}

}  // namespace Bootstrapper
