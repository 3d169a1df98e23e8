#pragma once
// The run's own record of what it changes in the install folder, kept in the
// folder as "update.journal": each temporary it makes, each old name it moves
// aside, each new file that takes a name of the build and each folder it
// makes, written before the change itself. Recovery after a kill reads this
// record alone: a name it does not list is never touched.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "game/vaxo/error.h"

namespace platform::rooted {
class Folder;
}

namespace vaxo {

inline constexpr const char* JOURNAL_NAME = "update.journal";

struct JournalRecord {
    enum Kind : char {
        // path: a temporary about to be made.
        TEMP = 'T',
        // path: the parked name; other: the name whose content moves there.
        PARKED = 'P',
        // path: a name of the build; other: the temporary that takes it.
        PLACED = 'N',
        // path: a folder about to be made.
        FOLDER = 'D',
        // Every name of the build is in place: the parked content is about to go.
        COMMITTED = 'C',
    };
    Kind kind = TEMP;
    // The file (or folder) the record is about; 0 when there was none yet.
    uint64_t inode = 0;
    // Relative to the install folder.
    std::string path;
    std::string other;
};

// E_DISK_FULL when errno says the disk or the quota is full, else fallback.
Error FileFailure(Error fallback);

class RunJournal {
public:
    // A new, empty journal in the folder, its header written whole; whatever
    // stood at the name (recovery has read it) goes. Null with *error on failure.
    static std::unique_ptr<RunJournal> Start(std::shared_ptr<const platform::rooted::Folder> folder, Error* error);
    ~RunJournal();
    RunJournal(const RunJournal&) = delete;
    RunJournal& operator=(const RunJournal&) = delete;

    // Paths may be full (below the folder) or relative. Each call is one
    // write: a record written in part fails the call and every later one.
    Error Append(const std::vector<JournalRecord>& records);
    Error Append(const JournalRecord& record) { return Append(std::vector<JournalRecord>{record}); }
    Error Sync();
    // Removes the journal: the run is over, nothing is left to recover.
    void Remove();

private:
    RunJournal(std::shared_ptr<const platform::rooted::Folder> folder, int fd);

    std::shared_ptr<const platform::rooted::Folder> m_folder;
    int m_fd;
    std::mutex m_mutex;
    Error m_failure = E_SUCCESS;
};

// The records of the journal in the folder, in order; a last line written in
// part is left out. False without a journal whose header is whole (*present
// says whether a journal name is there at all).
bool ReadJournal(const platform::rooted::Folder& folder, std::vector<JournalRecord>* out, bool* present);

}  // namespace vaxo
