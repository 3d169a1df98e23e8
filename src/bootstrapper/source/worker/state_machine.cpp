// The install state machine: every state with its handler and the states the
// handler can name next, in one table, and the loop that runs them.
#include "bootstrapper/bootstrap.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bootstrapper/log.h"

namespace Bootstrapper {

namespace {

std::mutex g_stateNameLock;
std::string g_stateName;

const char* const kStateNames[] = {
    "STATE_INVALID_PROGRESS_STATE", "STATE_CHECK_ENVIRONMENT", "STATE_UPDATE_BOOTSTRAPPER",
    "STATE_EXTRACT_AGENT", "STATE_START_AGENT", "STATE_CHECK_AGENT", "STATE_UPDATE_AGENT", "STATE_CHECK_CLIENT",
    "STATE_UPDATE_CLIENT", "STATE_LAUNCH_CLIENT", "STATE_CHECK_UNREGISTERED_CLIENT", "STATE_INSTALL_CLIENT",
    "STATE_SELECT_LANGUAGE", "STATE_TRIGGER_RESTART", "STATE_EXITING",
};

struct StateRow {
    std::int32_t state;
    void (Bootstrap::*handler)();
    // What the handler may name next when it returns. A quit can make any
    // state the last (STATE_EXITING); a failure goes where the exception
    // policy sends it.
    std::vector<std::int32_t> next;
};

const std::vector<StateRow>& StateTable()
{
    static const std::vector<StateRow> table = {
        {STATE_CHECK_ENVIRONMENT, &Bootstrap::CheckEnvironment, {STATE_UPDATE_BOOTSTRAPPER, STATE_TRIGGER_RESTART}},
        {STATE_UPDATE_BOOTSTRAPPER, &Bootstrap::UpdateBootstrapper, {STATE_EXTRACT_AGENT, STATE_TRIGGER_RESTART}},
        {STATE_EXTRACT_AGENT, &Bootstrap::ExtractAgent, {STATE_START_AGENT, STATE_TRIGGER_RESTART}},
        {STATE_START_AGENT, &Bootstrap::StartAgent, {STATE_CHECK_AGENT}},
        {STATE_CHECK_AGENT, &Bootstrap::CheckAgent, {STATE_UPDATE_AGENT}},
        {STATE_UPDATE_AGENT, &Bootstrap::UpdateAgent, {STATE_CHECK_CLIENT}},
        {STATE_CHECK_CLIENT, &Bootstrap::CheckClient,
         {STATE_UPDATE_CLIENT, STATE_LAUNCH_CLIENT, STATE_CHECK_UNREGISTERED_CLIENT, STATE_INSTALL_CLIENT}},
        {STATE_UPDATE_CLIENT, &Bootstrap::UpdateClient, {STATE_LAUNCH_CLIENT}},
        {STATE_LAUNCH_CLIENT, &Bootstrap::LaunchClient, {}},
        {STATE_CHECK_UNREGISTERED_CLIENT, &Bootstrap::CheckUnregisteredClient, {STATE_CHECK_CLIENT}},
        {STATE_INSTALL_CLIENT, &Bootstrap::InstallClient, {STATE_UPDATE_CLIENT}},
        // Waits for the user's choice, which the window writes as the next state.
        {STATE_SELECT_LANGUAGE, &Bootstrap::SelectLanguage, {STATE_SELECT_LANGUAGE, STATE_CHECK_ENVIRONMENT}},
        {STATE_TRIGGER_RESTART, &Bootstrap::Restart, {}},
    };
    return table;
}

}  // namespace

std::ostream& StateName(std::ostream& stream, std::int32_t state)
{
    if (state < -1 || state > STATE_EXITING) {
        return stream << "Unknown";
    }
    return stream << kStateNames[state + 1];
}

std::string StateNameText(std::int32_t state)
{
    std::ostringstream out;
    StateName(out, state);
    return out.str();
}

std::string GetSharedStateName()
{
    std::lock_guard<std::mutex> hold(g_stateNameLock);
    return g_stateName;
}

void Bootstrap::SelectLanguage()
{
    if (controller_) {
        controller_->RequestUiState(1);
    }
}

void Bootstrap::MainLoop()
{
    LogMain(LOG_DEBUG, "Entering main loop.");
    for (;;) {
        if (controller_ && controller_->IsQuitRequested()) {
            return;
        }
        if (libraryFatal_.load()) {
            throw std::runtime_error("Unrecoverable error in the network or content library");
        }
        const std::int32_t next = nextState_.load();
        if (next == currentState_) {
            // Only the language screen waits here, until the user picks or
            // quits; both wake the wait, which also ends after 100 ms.
            std::unique_lock<std::mutex> hold(wakeLock_);
            wake_.wait_for(hold, std::chrono::milliseconds(100), [&] {
                return nextState_.load() != currentState_ || (controller_ && controller_->IsQuitRequested());
            });
            continue;
        }
        currentState_ = next;
        const std::string name = StateNameText(currentState_);
        {
            std::lock_guard<std::mutex> hold(g_stateNameLock);
            g_stateName = name;
        }
        if (analytics_) {
            analytics_->SetStateName(name);
        }
        LogMain(LOG_INFO, "Bootstrapper State: " + name);
        if (currentState_ == STATE_EXITING) {
            return;
        }
        const auto& table = StateTable();
        const auto row = std::find_if(table.begin(), table.end(), [&](const StateRow& r) { return r.state == next; });
        if (row == table.end()) {
            throw std::runtime_error("Invalid transition to state: " + name);
        }
        bool failed = false;
        try {
            (this->*row->handler)();
        } catch (const BootstrapperException& e) {
            HandleException(e);
            failed = true;
        }
        const std::int32_t named = nextState_.load();
        if (named == currentState_ && currentState_ != STATE_SELECT_LANGUAGE) {
            // Every step but the language screen names another state.
            throw std::logic_error("State " + name + " did not name its next state");
        }
        if (!failed && named != STATE_EXITING && std::find(row->next.begin(), row->next.end(), named) == row->next.end()) {
            throw std::logic_error("State " + name + " named " + StateNameText(named) + ", which it cannot reach");
        }
    }
}

}  // namespace Bootstrapper
