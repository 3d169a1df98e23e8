#pragma once
// The stand-in agent's scenario of a fresh install: nothing installed, a
// form to answer, two progress polls; the given members come first (the
// first of two equal names wins).
#include <string>

inline std::string FreshInstallScenario(const std::string& extra)
{
    return "{" + extra +
           "\"port\":0,\"installed\":false,\"form_required\":true,\"default_dir\":\"@ROOT@/Games\","
           "\"dirname\":\"Ostrana\",\"install_dir\":\"@ROOT@/Games/Ostrana\",\"progress_steps\":2}";
}
