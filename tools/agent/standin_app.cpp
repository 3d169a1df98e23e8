// The stand-in desktop application: writes the arguments it was started with,
// one per line, to the file named by CRV_APP_ARGS_FILE (else App.args beside
// itself), and exits.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    std::string out;
    if (const char* file = std::getenv("CRV_APP_ARGS_FILE"); file && *file) {
        out = file;
    } else {
        out = argv[0];
        const std::size_t slash = out.find_last_of('/');
        out = (slash == std::string::npos ? std::string(".") : out.substr(0, slash)) + "/App.args";
    }
    std::ofstream args(out, std::ios::app);
    for (int i = 1; i < argc; ++i) args << argv[i] << "\n";
    args << "--end--\n";
    return args ? 0 : 1;
}
