/*
 * Tells what kind of storage a path lies on by mapping the file system number from statfs to a
 * Kind. Paths that do not exist yet are answered through their nearest existing ancestor.
 */
#include <platform/volume.h>

#include <sys/vfs.h>

#include <cerrno>
#include <string>

namespace platform::volume {

namespace {

Kind FromMagic(unsigned long magic) {
    switch (magic) {
        case 0x6969:      // NFS
        case 0x517B:      // SMB
        case 0xFF534D42:  // CIFS
        case 0xFE534D42:  // SMB2
        case 0x65735546:  // FUSE (network file systems mounted through it)
        case 0x01021997:  // 9P
        case 0x00C36400:  // Ceph
        case 0x5346414F:  // AFS
        case 0x73757245:  // Coda
            return kRemote;
        case 0x01021994:  // tmpfs
        case 0x858458F6:  // ramfs
            return kRamDisk;
        case 0x9660:      // ISO 9660
        case 0x15013346:  // UDF
            return kRemovable;
        default:
            return kFixed;
    }
}

}  // namespace

Kind GetKind(const char* path) {
    if (!path || !*path) return kUnknown;
    std::string p(path);
    for (char& c : p)
        if (c == '\\') c = '/';
    // Each round drops the last component: "a/b" goes to "a" and then ".", while "/x/y" goes to
    // "/x" and then "/".
    for (;;) {
        struct statfs info;
        if (statfs(p.c_str(), &info) == 0) return FromMagic(static_cast<unsigned long>(info.f_type));
        // Only a missing component is a reason to climb; other errors end as kUnknown. Stopping at
        // "." and "/" keeps the loop finite.
        if ((errno != ENOENT && errno != ENOTDIR) || p == "." || p == "/") return kUnknown;
        while (p.size() > 1 && p.back() == '/') p.pop_back();
        const std::size_t slash = p.rfind('/');
        if (slash == std::string::npos) {
            p.assign(1, '.');
        } else {
            p.resize(slash == 0 ? 1 : slash);
        }
    }
}

}  // namespace platform::volume
