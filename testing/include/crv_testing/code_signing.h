#pragma once
// A code-signing chain made with the openssl tool at test time: a root and a
// leaf for code signing whose subject names the maker's organisation.
#include <string>

namespace crv_testing {

class CodeSigningCa {
public:
    // Made in a fresh folder under /tmp that stays for the process's life.
    CodeSigningCa();
    bool Ok() const { return m_ok; }
    std::string RootFile() const { return m_folder + "/ca.pem"; }
    std::string LeafCert() const { return m_folder + "/leaf.pem"; }
    std::string LeafKey() const { return m_folder + "/leaf.key"; }

private:
    std::string m_folder;
    bool m_ok = false;
};

} // namespace crv_testing
