/*
 * Identifies the process behind a local TCP port and reports facts about processes and files,
 * using procfs and lstat. The port lookup has two stages: the kernel's socket table gives an
 * inode, then the descriptor links of running processes are searched for that inode. The resulting
 * pid can be passed to the executable and uid queries, but each reads /proc afresh, so a process
 * that exits in between yields an empty string or -1.
 */
#include "platform/local_peer.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace platform::local_peer {

namespace {

// The inode of the socket listening on 127.0.0.1 (or any address) at port.
bool FindListeningInode(std::uint16_t port, unsigned long* inode) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        unsigned localAddress = 0, localPort = 0, remoteAddress = 0, remotePort = 0, state = 0;
        unsigned long node = 0;
        // Six conversions, up to the inode, make a row usable; this trailing field may be missing.
        char rest[64];
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
        if (std::sscanf(line.c_str(), " %*d: %8X:%4X %8X:%4X %2X %*s %*s %*s %*u %*d %lu %63s", &localAddress,
                        &localPort, &remoteAddress, &remotePort, &state, &node, rest) < 6)
            continue;
        // 0A is LISTEN; the address is in network order as the kernel prints it.
        if (state != 0x0A || localPort != port) continue;
        // On a little-endian machine the bytes 7F 00 00 01 print as 0100007F; zero is the wildcard
        // address.
        if (localAddress != 0x0100007F && localAddress != 0) continue;
        *inode = node;
        return node != 0;
    }
    return false;
}

}  // namespace

int FindLoopbackListener(std::uint16_t port) {
    unsigned long inode = 0;
    if (!FindListeningInode(port, &inode)) return -1;
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    DIR* proc = ::opendir("/proc");
    if (!proc) return -1;
    int found = -1;
    while (dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        const std::string fdFolder = std::string("/proc/") + entry->d_name + "/fd";
        DIR* fds = ::opendir(fdFolder.c_str());
        // Another user's descriptor folder may be unreadable, so -1 can also mean the owner was
        // not visible to this caller.
        if (!fds) continue;
        while (dirent* fd = ::readdir(fds)) {
            if (fd->d_name[0] == '.') continue;
            char target[128];
            const std::string link = fdFolder + "/" + fd->d_name;
            // readlink adds no terminator, so one byte is kept free for it.
            const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            target[n] = '\0';
            if (wanted == target) {
                found = static_cast<int>(pid);
                break;
            }
        }
        ::closedir(fds);
        // The inner break leaves only the descriptor loop; this one ends the process scan after
        // fds is closed.
        if (found > 0) break;
    }
    ::closedir(proc);
    return found;
}

std::string ProcessExecutable(int pid) {
    if (pid <= 0) return {};
    char target[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) return {};
    return std::string(target, static_cast<std::size_t>(n));
}

std::int64_t ProcessUid(int pid) {
    if (pid <= 0) return -1;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // The line lists real, effective, saved and filesystem uids; parsing stops after the
        // first, so the real uid is returned.
        if (line.rfind("Uid:", 0) == 0) return std::strtoll(line.c_str() + 4, nullptr, 10);
    }
    return -1;
}

FileOwnership GetFileOwnership(const char* path) {
    FileOwnership result;
    struct stat st {};
    // lstat describes a symbolic link itself, so a link to a regular file reports regular as
    // false.
    if (!path || ::lstat(path, &st) != 0) return result;
    result.exists = true;
    result.regular = S_ISREG(st.st_mode);
    result.uid = st.st_uid;
    result.writableByOthers = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    return result;
}

}  // namespace platform::local_peer
