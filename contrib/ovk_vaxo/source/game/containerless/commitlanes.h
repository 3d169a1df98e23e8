#pragma once
// The commit's renames, run folder by folder on a few threads: a rename in
// one folder never touches a name in another, so only the order within a
// folder is kept.
#include <memory>
#include <vector>

#include "game/vaxo/error.h"

namespace vaxo::vaxo_ContainerlessUpdate {

class IPostWork;

// Whether the records can be committed in lanes: each names two entries of
// one folder, and no final name is a folder another record's names lie in.
bool CanCommitInLanes(const std::vector<std::unique_ptr<IPostWork>>& pending);
// Commits the records in reverse order within each folder; the undo records
// of every lane are appended to undo, each lane's in its order. After a
// failure no lane starts another record, and the first failure is returned.
Error CommitInLanes(const std::vector<std::unique_ptr<IPostWork>>& pending,
                    std::vector<std::unique_ptr<IPostWork>>& undo);

}  // namespace vaxo::vaxo_ContainerlessUpdate
