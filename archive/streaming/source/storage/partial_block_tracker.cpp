/*
 * Collects byte ranges that arrive for parts of blocks and reports when they add up to a whole
 * block. Unfinished ranges wait in memory; a destroyed tracker leaves them in a process-wide table
 * under its path, and the next tracker for that path takes them over.
 */
#include <algorithm>
#include <mutex>

#include "streaming/partial_file.h"

namespace Corvane::Storage {

namespace {

struct SavedTable {
    std::mutex mutex;
    std::map<std::string, std::map<std::int64_t, PartialBlockTracker::Intervals>> maps;
};

SavedTable& Saved() {
    static auto* table = new SavedTable;  // outlives trackers destroyed at exit
    return *table;
}

// Slashes become backslashes, so both spellings of a path find the same saved ranges.
std::string Key(std::string path) {
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

}  // namespace

PartialBlockTracker::PartialBlockTracker(std::string path, std::int32_t blockSize, std::int64_t blockCount,
                                         std::uint32_t lastBlockSize)
    : m_path(Key(std::move(path))), m_blockSize(blockSize), m_blockCount(blockCount), m_lastBlockSize(lastBlockSize) {
    SavedTable& saved = Saved();
    std::lock_guard<std::mutex> guard(saved.mutex);
    auto it = saved.maps.find(m_path);
    // Moved out and erased, so a saved set goes to one tracker only.
    if (it != saved.maps.end()) {
        m_pieces = std::move(it->second);
        saved.maps.erase(it);
    }
}

PartialBlockTracker::~PartialBlockTracker() {
    if (m_pieces.empty()) return;
    SavedTable& saved = Saved();
    std::lock_guard<std::mutex> guard(saved.mutex);
    saved.maps[m_path] = std::move(m_pieces);
}

std::uint32_t PartialBlockTracker::NeededSize(std::int64_t block) const {
    // A last block size of 0 means the last block is as long as the others.
    if (block == m_blockCount - 1 && m_lastBlockSize != 0) return m_lastBlockSize;
    return static_cast<std::uint32_t>(m_blockSize);
}

// Ranges are half-open. Touching ones join, so [0, 4096) and [4096, 16384) become one that fills a
// 16384-byte block. The block's entry is then dropped, and a later range for it starts from
// nothing.
bool PartialBlockTracker::Add(std::int64_t block, std::uint32_t begin, std::uint32_t end) {
    const std::uint32_t needed = NeededSize(block);
    end = std::min(end, needed);
    if (begin >= end) return false;
    Intervals& covered = m_pieces[block];
    covered.emplace_back(begin, end);
    std::sort(covered.begin(), covered.end());
    Intervals merged;
    for (const auto& piece : covered) {
        if (!merged.empty() && piece.first <= merged.back().second) {
            merged.back().second = std::max(merged.back().second, piece.second);
        } else {
            merged.push_back(piece);
        }
    }
    if (merged.size() == 1 && merged[0].first == 0 && merged[0].second >= needed) {
        m_pieces.erase(block);
        return true;
    }
    covered = std::move(merged);
    return false;
}

void PartialBlockTracker::ClearSaved() {
    SavedTable& saved = Saved();
    std::lock_guard<std::mutex> guard(saved.mutex);
    saved.maps.clear();
}

std::size_t PartialBlockTracker::SavedCount() {
    SavedTable& saved = Saved();
    std::lock_guard<std::mutex> guard(saved.mutex);
    return saved.maps.size();
}

}  // namespace Corvane::Storage
