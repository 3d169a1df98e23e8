// The worker's analytics calls, sent through the setup program's own events.
#include "bootstrapper/worker_seams.h"

#include "analytics/analytics.h"
#include "bootstrapper/bootstrap.h"
#include "bootstrapperanalytics/events.h"
#include "bootstrapperanalytics/telemetry.h"

namespace Bootstrapper {

namespace {

// Passes the worker's analytics calls on to the functions of BootstrapperAnalytics and keeps an
// AnalyticsManager alive for as long as the object exists. Those functions take no instance, so
// their settings are shared by the whole process. Construction registers GetUserUuid as the source
// of the user's id and therefore belongs before the first report. OnQuit goes to the manager
// directly.
class SetupAnalytics final : public WorkerAnalytics {
public:
    SetupAnalytics() : manager_(std::make_shared<osa::analytics::AnalyticsManager>())
    {
        BootstrapperAnalytics::SetUserUuidProvider(&GetUserUuid);
    }
    void SetClientId(const std::string& clientId) override { BootstrapperAnalytics::SetClientId(clientId); }
    void ReportSessionStart(const std::string& region, const std::string& session, bool generated,
                            bool platformFolderLocated, bool setupMode, const std::string& productUid,
                            const std::string& locale) override
    {
        // The order differs from this method's own parameters. Four of them are strings and three
        // are flags, so the compiler would not notice a swap.
        BootstrapperAnalytics::ReportSessionStart(generated, locale, region, session, platformFolderLocated, setupMode,
                                                  productUid);
    }
    void ReportSelfPatch(int newBuild) override { BootstrapperAnalytics::ReportSelfPatch(newBuild); }
    void ReportError(int type, const std::string& message, const std::string& additional) override
    {
        // The cast checks nothing, so type must already be a value of ErrorKind.
        BootstrapperAnalytics::ReportError(static_cast<BootstrapperAnalytics::ErrorKind>(type), message, additional);
    }
    void SetStateName(const std::string& name) override { BootstrapperAnalytics::SetStateName(name); }
    void SendTransferTelemetry(const google::protobuf::MessageLite& message) override
    {
        // Dropped once the manager is gone.
        BootstrapperAnalytics::SendTransferTelemetry(message);
    }
    void OnQuit() override { manager_->OnQuit(); }

private:
    std::shared_ptr<osa::analytics::AnalyticsManager> manager_;
};

}  // namespace

std::shared_ptr<WorkerAnalytics> MakeSetupAnalytics()
{
    return std::make_shared<SetupAnalytics>();
}

}  // namespace Bootstrapper
