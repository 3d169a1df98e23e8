#pragma once
// A private X display for tests: starts Xvfb on a display number it picks
// itself (-displayfd), and stops it when the fixture goes away.

#include <string>

namespace crv::testing {

class XvfbServer {
public:
    // width x height x depth of screen 0.
    explicit XvfbServer(int width = 1280, int height = 1024, int depth = 24);
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    // False when Xvfb is not installed or did not come up; Error() says why.
    bool Running() const { return pid_ > 0; }
    const std::string& Error() const { return error_; }
    // The display name to connect to (":N").
    const std::string& Display() const { return display_; }

    static bool Installed();

private:
    int pid_ = -1;
    std::string display_;
    std::string error_;
};

}  // namespace crv::testing
