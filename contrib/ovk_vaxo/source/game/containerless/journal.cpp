/*
 * Keeps a line-based text log of the changes a run makes in a folder and reads it back. Start
 * replaces any old log and writes the header, Append adds one escaped line per record with paths
 * relative to the folder, Sync forces them to disk, and Remove closes and deletes the file. One
 * mutex guards the descriptor and m_failure, where the first failed write or flush stays and is
 * answered by later Append and Sync calls. ReadJournal checks the header and parses line by line.
 */
#include "journal.h"

#include <cerrno>
#include <cstdlib>

#include <ovk/base/file.h>
#include <platform/file.h>
#include <platform/rooted_folder.h>

namespace vaxo {

namespace {

constexpr char HEADER[] = "update journal 1\n";
// Longer journals are not read: a run's records stay far below this.
constexpr size_t MAX_JOURNAL = 256u << 20;

// Names may hold any byte but "/" and NUL: the separators are escaped.
void Escape(const std::string& text, std::string* out)
{
    for (const char c : text) {
        if (c == '\\')
            *out += "\\\\";
        else if (c == '\n')
            *out += "\\n";
        else if (c == '\t')
            *out += "\\t";
        else
            *out += c;
    }
}

// Undoes Escape. A backslash at the end or before an unknown letter fails, and out may then hold
// part of the text.
bool Unescape(const std::string& text, std::string* out)
{
    out->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            *out += text[i];
            continue;
        }
        if (++i == text.size())
            return false;
        if (text[i] == 'n')
            *out += '\n';
        else if (text[i] == 't')
            *out += '\t';
        else if (text[i] == '\\')
            *out += '\\';
        else
            return false;
    }
    return true;
}

// A line is kind, space, decimal inode, space, path, and for some kinds a tab and a second path.
// With K as the kind, "K 42 a", tab, "b" gives inode 42, path a and other b.
bool Parse(const std::string& line, JournalRecord* out)
{
    if (line.size() < 4 || line[1] != ' ')
        return false;
    const char kind = line[0];
    if (kind != JournalRecord::TEMP && kind != JournalRecord::PARKED && kind != JournalRecord::PLACED &&
        kind != JournalRecord::FOLDER && kind != JournalRecord::COMMITTED)
        return false;
    out->kind = static_cast<JournalRecord::Kind>(kind);
    char* end = nullptr;
    // strtoull reports overflow through errno and leaves it alone on success, so an old value must
    // be cleared first.
    errno = 0;
    out->inode = std::strtoull(line.c_str() + 2, &end, 10);
    if (errno != 0 || end == line.c_str() + 2 || *end != ' ')
        return false;
    const std::string rest = line.substr(size_t(end - line.c_str()) + 1);
    // Splitting before unescaping works because a tab inside a name was written as backslash and
    // t.
    const size_t tab = rest.find('\t');
    if (!Unescape(rest.substr(0, tab), &out->path) || out->path.empty())
        return false;
    out->other.clear();
    if (tab != std::string::npos && !Unescape(rest.substr(tab + 1), &out->other))
        return false;
    // The second path must be there for these two kinds and absent for the others.
    const bool needsOther = kind == JournalRecord::PARKED || kind == JournalRecord::PLACED;
    return needsOther == !out->other.empty();
}

bool WriteWhole(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        const long n = ovk_write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            // A write of zero bytes sets no errno; this makes FileFailure answer E_DISK_FULL.
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        done += size_t(n);
    }
    return true;
}

}  // namespace

// Reads errno, so call it before anything else can change it.
Error FileFailure(Error fallback)
{
    return errno == ENOSPC || errno == EDQUOT ? E_DISK_FULL : fallback;
}

RunJournal::RunJournal(std::shared_ptr<const platform::rooted::Folder> folder, int fd)
    : m_folder(std::move(folder)), m_fd(fd)
{
}

RunJournal::~RunJournal()
{
    if (m_fd >= 0)
        ovk_close(m_fd);
}

std::unique_ptr<RunJournal> RunJournal::Start(std::shared_ptr<const platform::rooted::Folder> folder, Error* error)
{
    const int fd = folder->ReplaceFile(JOURNAL_NAME, true);
    if (fd < 0) {
        *error = FileFailure(E_IO_ERROR);
        return nullptr;
    }
    std::unique_ptr<RunJournal> journal(new RunJournal(std::move(folder), fd));
    // On disk with the first record that is synced: before the first parking.
    if (!WriteWhole(fd, HEADER)) {
        *error = FileFailure(E_IO_ERROR);
        journal->Remove();
        return nullptr;
    }
    *error = E_SUCCESS;
    return journal;
}

// The whole batch is built before writing, so one path outside the folder leaves the file
// untouched. Records are sure to be on disk only after Sync.
Error RunJournal::Append(const std::vector<JournalRecord>& records)
{
    std::string text;
    for (const JournalRecord& r : records) {
        // Parse refuses an empty path, so a COMMITTED record carries this filler.
        std::string path = "-";
        std::string other;
        if (r.kind != JournalRecord::COMMITTED &&
            (!m_folder->Relative(r.path, &path) || (!r.other.empty() && !m_folder->Relative(r.other, &other))))
            return E_INVALID_PATH;
        text += char(r.kind);
        text += ' ';
        text += std::to_string(r.inode);
        text += ' ';
        Escape(path, &text);
        if (!other.empty()) {
            text += '\t';
            Escape(other, &text);
        }
        text += '\n';
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // A failed write may have left half a line, and a further record would be joined to it.
    if (m_failure != E_SUCCESS)
        return m_failure;
    if (m_fd < 0 || !WriteWhole(m_fd, text))
        m_failure = FileFailure(E_IO_ERROR);
    return m_failure;
}

Error RunJournal::Sync()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_failure == E_SUCCESS && (m_fd < 0 || !platform::file::Flush(m_fd)))
        m_failure = FileFailure(E_IO_ERROR);
    return m_failure;
}

void RunJournal::Remove()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_fd >= 0) {
        ovk_close(m_fd);
        // Keeps the destructor from closing the descriptor twice, and makes later appends fail.
        m_fd = -1;
    }
    m_folder->RemoveFile(JOURNAL_NAME);
}

bool ReadJournal(const platform::rooted::Folder& folder, std::vector<JournalRecord>* out, bool* present)
{
    out->clear();
    // Any Stat error but ENOENT counts as present, so the caller can tell an unreadable journal
    // from none.
    platform::rooted::Status st;
    *present = folder.Stat(JOURNAL_NAME, &st) || errno != ENOENT;
    const int fd = folder.OpenFile(JOURNAL_NAME, false);
    if (fd < 0)
        return false;
    std::string text;
    char buffer[65536];
    for (;;) {
        const long n = ovk_read(fd, buffer, sizeof(buffer));
        if (n <= 0)
            break;
        text.append(buffer, size_t(n));
        if (text.size() > MAX_JOURNAL)
            break;
    }
    ovk_close(fd);
    const size_t header = sizeof(HEADER) - 1;
    if (text.size() > MAX_JOURNAL || text.compare(0, header, HEADER) != 0)
        return false;
    // Only whole lines: a record cut short by a kill stands for a change never made.
    for (size_t start = header, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        JournalRecord r;
        // No run writes such a line: what follows it is not read either.
        if (!Parse(text.substr(start, end - start), &r))
            break;
        out->push_back(std::move(r));
    }
    // Also true when no record follows the header.
    return true;
}

}  // namespace vaxo
