#include "bootstrapper/vaxo_product.h"

#include <algorithm>
#include <functional>
#include <mutex>

#include "base/file/file.h"
#include "base/process/process.h"
#include "base/text/string.h"
#include "bootstrapper/bootstrap.h"
#include "bootstrapper/locator.h"
#include "bootstrapper/log.h"
#include "bootstrapper/settings.h"
#include "bootstrapper/versioned_executable_finder.h"

namespace Bootstrapper {

namespace {

// The worker's view of one product, made when it is first used.
class VaxoWorkerProduct final : public WorkerProduct {
public:
    using Factory = std::function<std::unique_ptr<VaxoProduct>()>;
    explicit VaxoWorkerProduct(Factory make) : make_(std::move(make)) {}

    void FetchRemoteVersionInfo(const Progress& progress) override { Product().FetchRemoteVersionInfo(progress); }
    bool Download(const Progress& progress) override { return Product().Download(progress); }
    void CancelAll() override
    {
        // From the window's thread: a product not made yet has nothing to cancel.
        std::lock_guard<std::mutex> hold(lock_);
        if (product_) {
            product_->CancelAll();
        }
    }
    int GetInstalledVersion() const override { return Product().GetParameters().installedVersion; }
    int GetRemoteBuildNumber() const override { return Product().GetRemoteBuildNumber(); }

private:
    VaxoProduct& Product() const
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (!product_) {
            product_ = make_();
        }
        return *product_;
    }

    Factory make_;
    mutable std::mutex lock_;
    mutable std::unique_ptr<VaxoProduct> product_;
};

}  // namespace

std::unique_ptr<WorkerProduct> MakeVaxoProduct(std::function<VaxoProduct::Parameters()> parameters,
                                               VaxoProduct::ErrorCallback errorCallback,
                                               VaxoProduct::TransferSettings settings)
{
    return std::make_unique<VaxoWorkerProduct>(
        [parameters = std::move(parameters), errorCallback = std::move(errorCallback),
         settings = std::move(settings)]() mutable {
            const VaxoProduct::Parameters p = parameters();
            std::unique_ptr<ProductConfigParser> parser;
            if (p.needsProductConfig) {
                parser = MakeJsonProductConfigParser();
            }
            return std::make_unique<VaxoProduct>(p, std::move(parser), std::move(errorCallback), std::move(settings));
        });
}

std::unique_ptr<WorkerProduct> MakeVaxoProduct(const VaxoProduct::Parameters& parameters,
                                               VaxoProduct::ErrorCallback errorCallback,
                                               VaxoProduct::TransferSettings settings)
{
    return MakeVaxoProduct(std::function([parameters] { return parameters; }), std::move(errorCallback),
                           std::move(settings));
}

namespace {

// Whether a downloaded program may take the installed one's place: it must
// pass the code-signature check its start will make (a refused file in place
// would be started again on every run, and never fetched again), and, when
// a build is given, not be older than it. A build without the program is
// accepted.
VaxoProduct::StagedCheck AcceptDownloadedProgram(const std::string& name, const std::string& what,
                                                 std::int32_t minimumBuild)
{
    return [name, what, minimumBuild](const std::string& folder) {
        const std::string program = folder + "/" + name;
        if (Corvane::File::Exists(program.c_str()) == Corvane::File::kKindNone) {
            return true;
        }
        if (minimumBuild > 0) {
            const FileVersion version = GetFileVersion(program);
            if (!version.Read() || version.parts[3] < minimumBuild) {
                LogMain(LOG_WARNING, "The downloaded " + what + " is build " + std::to_string(version.parts[3]) +
                                         ", older than build " + std::to_string(minimumBuild) + ": it is not installed");
                return false;
            }
        }
        const Corvane::Process::SignatureResult signature = Corvane::Process::VerifySignature(program.c_str());
        if (signature.status != Corvane::Process::SignatureResult::kTrusted) {
            LogMain(LOG_WARNING, "The downloaded " + what + " failed its code signature check (Error=" +
                                     std::to_string(signature.status) + "): it is not installed");
            return false;
        }
        return true;
    };
}

}  // namespace

VaxoProduct::Parameters SelfUpdateProductParameters(Locator& locator)
{
    VaxoProduct::Parameters p("bts");
    p.region = locator.GetRegion();
    p.branch = GetSettings().ProductCode;
    p.installLocation = locator.GetProductSetupFolder();
    p.installedVersion = std::max(locator.GetSetupVersion(), static_cast<std::int32_t>(kProgramBuild));
    p.needsProductConfig = false;
    // A self-update never puts an older setup program in place of the one
    // there (or of this one): the staged build's own version decides, not the
    // build number the patch service claimed.
    p.acceptStaged = AcceptDownloadedProgram(GetSettings().BaseSetupName + ".exe", "setup program", p.installedVersion);
    return p;
}

VaxoProduct::Parameters AgentProductParameters(Locator& locator)
{
    VaxoProduct::Parameters p("agent");
    p.region = locator.GetRegion();
    p.branch = p.region;
    if (!Corvane::String::EqualsNoCase(p.region.c_str(), "us")) {
        p.fallbackBranch = "us";
    }
    p.installLocation = locator.agentFolder;
    p.installedVersion = locator.FindHighestExecutableVersion(kChannelRelease);
    p.acceptStaged = AcceptDownloadedProgram("Agent.exe", "agent", 0);
    return p;
}

}  // namespace Bootstrapper
