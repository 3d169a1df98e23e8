#pragma once
// The setup program's install context: it keeps the pending answers to the
// agent's install form, fills what the form leaves open and asks the user
// through the controller's task queue when the user has to decide.

#include <atomic>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "agent/agent_manager.h"
#include "agent/host.h"
#include "agent/listener.h"
#include "base/thread/sync.h"

namespace Bootstrapper {

class SimpleInstallContext : public Agent::InstallContext {
public:
    SimpleInstallContext(Agent::AgentManager* core, AgentController* controller, const std::string& productUid,
                         const std::string& instructionsPatchUrl, const std::string& instructionsProduct,
                         const std::string& instructionsDataset, const std::string& instructionsRegion);
    ~SimpleInstallContext() override;

    const std::string& GetProductUid() override { return productUid_; }
    const std::string& GetInstructionsPatchUrl() override { return instructionsPatchUrl_; }
    const std::string& GetInstructionsProduct() override { return instructionsProduct_; }
    const std::string& GetInstructionsDataset() override { return instructionsDataset_; }
    const std::string& GetInstructionsRegion() override { return instructionsRegion_; }
    Agent::InstallType GetInstallType() override;
    void OnRegistered() override {}
    void OnInstallForm(const Corvane::Lock::RefPtr<Agent::InstallForm>& form) override;
    void OnInstallPending() override {}
    void OnInstallStarted() override;

    void SetInstallDir(const std::string& folder);
    void SetShortcuts(bool create);
    void AddLanguage(const std::string& language);
    void SetPreAnswered();
    // The user (or the worker for a given folder) confirmed the answers.
    void Finalize();
    // Returns when the install started, the user quit or *stopFlag became non-zero.
    // Until the install started, the user quit or stop says so.
    void WaitForUserConfiguration(const std::function<bool()>& stop);

    // Fills answers the form leaves open; true when the answers should be sent.
    bool ApplyFormDefaults(const Agent::InstallForm& form);
    // A copy of the answers, taken under the context's lock.
    Agent::LocalRequestInfo GetAnswers();
    // How often the answers are handed over while nothing changes (5 s).
    void SetHandOverIntervalNs(std::int64_t ns) { handOverIntervalNs_ = ns; }

private:
    void HandOver();

    Agent::AgentManager* core_;
    AgentController* controller_;
    std::string productUid_;
    std::string instructionsPatchUrl_;
    std::string instructionsProduct_;
    std::string instructionsDataset_;
    std::string instructionsRegion_;
    std::mutex lock_;  // everything below
    bool preAnswered_ = false;
    bool answersChanged_ = false;
    bool installStarted_ = false;
    // Confirmed by the user; the periodic hand-over never withdraws it.
    bool userConfirmed_ = false;
    std::shared_ptr<Agent::LocalRequestInfo> answers_;
    Corvane::Thread::Event event_;
    std::int64_t lastHandOverNs_ = 0;
    std::int64_t handOverIntervalNs_ = 5000000000LL;
};

// Free bytes for the form's folder, measured at its nearest existing parent.
std::uint64_t GetAvailableDiskSpace(const AgentController::InstallFormData& record);

}  // namespace Bootstrapper
