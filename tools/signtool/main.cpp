// signtool sign --cert FILE --key FILE [--chain FILE] EXECUTABLE
// signtool set-data (--text TEXT | --file FILE) EXECUTABLE
// signtool show-data EXECUTABLE

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "signtool/signtool.h"

namespace {

// Doubles as the exit status in main: 2 marks a bad command line, where 1 marks a failed read,
// signing or write.
int Usage() {
    std::fprintf(stderr,
                 "usage: signtool sign --cert FILE --key FILE [--chain FILE] EXECUTABLE\n"
                 "       signtool set-data (--text TEXT | --file FILE) EXECUTABLE\n"
                 "       signtool show-data EXECUTABLE\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return Usage();
    const std::string command = argv[1];
    // The last argument is the executable whatever stands before it, so the loop below must not
    // take it as a flag's value.
    const std::string target = argv[argc - 1];
    signtool::SignOptions options;
    std::string text;
    bool haveText = false;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const std::string value = argv[i + 1];
        // For "set-data --text hi" without an executable, argc is 4 and the value at index 3 is
        // also the target, hence the usage text. With an executable argc is 5, and the loop stops
        // at i = 4.
        if (i + 1 == argc - 1) return Usage();
        if (flag == "--cert") {
            options.certificate = value;
        } else if (flag == "--key") {
            options.key = value;
        } else if (flag == "--chain") {
            options.chain = value;
        } else if (flag == "--text") {
            text = value;
            // Kept apart from the text itself because an empty text is a valid value to store.
            haveText = true;
        } else if (flag == "--file") {
            std::ifstream in(value, std::ios::binary);
            if (!in) {
                std::fprintf(stderr, "signtool: cannot read %s\n", value.c_str());
                return 1;
            }
            text.assign(std::istreambuf_iterator<char>(in), {});
            haveText = true;
        } else {
            return Usage();
        }
    }
    std::string error;
    bool ok = false;
    if (command == "sign") {
        if (options.certificate.empty() || options.key.empty()) return Usage();
        ok = signtool::SignFile(target, options, &error);
    } else if (command == "set-data") {
        if (!haveText) return Usage();
        ok = signtool::SetDownloadData(target, text, &error);
    } else if (command == "show-data") {
        // A file without the entry counts as success too and prints an empty line.
        ok = signtool::ReadDownloadData(target, &text, &error);
        if (ok) std::printf("%s\n", text.c_str());
    } else {
        return Usage();
    }
    if (!ok) {
        std::fprintf(stderr, "signtool: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
