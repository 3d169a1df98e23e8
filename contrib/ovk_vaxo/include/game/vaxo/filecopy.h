#pragma once

namespace vaxo {

// Copies source to destination (replaced, never written through a link). False on any failure.
bool CopyFile(const char* source, const char* destination);

// Removes a folder and everything below it, depth first, carrying on after
// failures. Links are removed themselves, never followed.
bool RemoveTree(const char* path);

}  // namespace vaxo
