#pragma once
// A code-signing chain made with the openssl tool at test time: a root and a
// leaf for code signing whose subject names the maker's organisation.
#include <string>

#include "crv_testing/peers.h"

namespace crv_testing {

class CodeSigningCa {
public:
    // Made in a fresh folder under the temporary folder, removed with the object.
    CodeSigningCa();
    bool Ok() const { return m_ok; }
    // Users may keep their own files beside the chain.
    const std::string& Folder() const { return m_dir.Path(); }
    std::string RootFile() const { return m_dir.File("ca.pem"); }
    std::string LeafCert() const { return m_dir.File("leaf.pem"); }
    std::string LeafKey() const { return m_dir.File("leaf.key"); }

private:
    TempDir m_dir{"crv-code-ca"};
    bool m_ok = false;
};

// One chain for the whole process, made on first use. It is never destroyed,
// since threads and children of a test may use its files until the very end;
// its folder is removed at exit.
const CodeSigningCa& ProcessCodeSigningCa();

} // namespace crv_testing
