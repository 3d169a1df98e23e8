#include "bootstrapper/vaxo_product.h"

namespace Bootstrapper {

namespace {

// The worker's view of one product.
class VaxoWorkerProduct final : public WorkerProduct {
public:
    explicit VaxoWorkerProduct(std::unique_ptr<VaxoProduct> product) : product_(std::move(product)) {}

    void FetchRemoteVersionInfo(const Progress& progress) override { product_->FetchRemoteVersionInfo(progress); }
    bool Download(const Progress& progress) override { return product_->Download(progress); }
    void CancelAll() override { product_->CancelAll(); }
    int GetInstalledVersion() const override { return product_->GetParameters().installedVersion; }
    int GetRemoteBuildNumber() const override { return product_->GetRemoteBuildNumber(); }

private:
    std::unique_ptr<VaxoProduct> product_;
};

}  // namespace

std::unique_ptr<WorkerProduct> MakeVaxoProduct(const VaxoProduct::Parameters& parameters,
                                               VaxoProduct::ErrorCallback errorCallback,
                                               VaxoProduct::TransferSettings settings)
{
    std::unique_ptr<ProductConfigParser> parser;
    if (parameters.needsProductConfig) {
        parser = MakeJsonProductConfigParser();
    }
    return std::make_unique<VaxoWorkerProduct>(
        std::make_unique<VaxoProduct>(parameters, std::move(parser), std::move(errorCallback), std::move(settings)));
}

}  // namespace Bootstrapper
