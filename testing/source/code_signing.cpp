/*
 * Builds a signing chain by running the openssl tool three times: a self-signed root, a leaf key
 * with its request, then the leaf signed by that root. A failed run ends the chain and leaves Ok()
 * false, so check it before using the file paths. ProcessCodeSigningCa keeps one such object alive
 * and leaves its folder to an exit handler.
 */
#include "crv_testing/code_signing.h"

#include <cstdlib>
#include <filesystem>

namespace crv_testing {

CodeSigningCa::CodeSigningCa()
{
    if (m_dir.Path().empty())
        return;
    const std::string d = m_dir.Path() + "/";
    std::string out;
    m_ok = RunProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                       "-nodes", "-keyout", d + "ca.key", "-out", d + "ca.pem", "-days", "2", "-subj", "/CN=Root",
                       "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"},
                      &out) &&
           RunProgram({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                       "-keyout", d + "leaf.key", "-out", d + "leaf.csr", "-subj",
                       "/O=Corvane Entertainment/CN=Maker"},
                      &out);
    if (!m_ok)
        return;
    // Keeps the extension file out of Folder(); scratch must live until the signing run has read
    // it.
    TempDir scratch("crv-code-ca-ext");
    const std::string extFile =
        scratch.Write("ext", "keyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n");
    m_ok = RunProgram({"openssl", "x509", "-req", "-in", d + "leaf.csr", "-CA", d + "ca.pem", "-CAkey", d + "ca.key",
                       "-set_serial", "7", "-days", "2", "-out", d + "leaf.pem", "-extfile", extFile},
                      &out);
}

const CodeSigningCa& ProcessCodeSigningCa()
{
    static const CodeSigningCa* ca = [] {
        auto* made = new CodeSigningCa;
        // The handler cannot capture, since atexit takes a plain function pointer, so the path
        // reaches it through a static.
        static const std::string* folder = new std::string(made->Folder());
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(*folder, ignored);
        });
        return made;
    }();
    return *ca;
}

} // namespace crv_testing
