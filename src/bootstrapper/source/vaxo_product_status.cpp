/*
 * Turns the reports of a running update into state that Download's polling loop can read. The
 * handler passes each report to a callable if one is set, and the product's two methods translate
 * the updater's codes into the status object's error code, counters and fraction. Counters and
 * step text change under the status lock; the error code and the fraction are stored atomically,
 * so the loop reads those two without it. The progress path's return value carries a cancel back
 * to the updater.
 */
#include "bootstrapper/vaxo_product.h"
#include "vaxo_product_log.h"

namespace Bootstrapper {

void UpdateEventHandler::ReportError(vaxo::clupdater::ErrorCode code, const char* message)
{
    if (errorCallable) {
        errorCallable(code, message);
    }
}

bool UpdateEventHandler::ReportProgress(std::int32_t code, const char* text, std::uint64_t done, std::uint64_t total,
                                        std::uint64_t, std::uint64_t, std::uint32_t)
{
    // With no callable set the answer is true, the same as OnUpdateProgress gives while nothing is
    // cancelled.
    return progressCallable ? progressCallable(code, text, done, total) : true;
}

void VaxoProduct::OnUpdateError(vaxo::clupdater::ErrorCode code, const char* message)
{
    const std::int32_t value = static_cast<std::int32_t>(code);
    LogVaxo(LOG_ERROR,
            "TRUX Error: code=" + std::to_string(value) + " message=" + std::string(message ? message : ""));
    ErrorCode mapped;
    // Several updater codes share one program code: 14 becomes Config, 16 becomes DiskFull, and an
    // unlisted one such as 1 is logged and becomes Other.
    switch (value) {
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
    case 9:
        mapped = ErrorCode::Update;
        break;
    case 8:
        mapped = ErrorCode::File;
        break;
    case 13:
    case 14:
        mapped = ErrorCode::Config;
        break;
    case 15:
    case 16:
        mapped = ErrorCode::DiskFull;
        break;
    default:
        LogVaxo(LOG_ERROR, "Unhandled TRUX error=" + std::to_string(value));
        mapped = ErrorCode::Other;
        break;
    }
    // A later error overwrites an earlier one. Download reads the value after the updater has
    // stopped and takes nonzero as failure.
    if (status_) {
        status_->errorCode.store(static_cast<std::int32_t>(mapped));
    }
}

bool VaxoProduct::OnUpdateProgress(std::int32_t code, const char* text, std::uint64_t done, std::uint64_t total)
{
    if (status_) {
        UpdateStatus& status = *status_;
        // Byte progress also comes from the update's download thread.
        std::lock_guard<std::mutex> hold(status.lock);
        // Code 10 sets the counters and the base, and code 11 counts on from that base: after code
        // 10 with 300 of 1000, code 11 with 50 gives 350 and a fraction of 0.35.
        if (code == 10) {
            if (text) {
                status.stepText = text;
            }
            status.current = done;
            status.total = total;
            status.base = done;
        } else if (code == 11) {
            status.current = status.base + done;
        } else if (code < 0 || code > 12) {
            // Codes 0 to 9 and 12 are known but change no counter.
            LogVaxo(LOG_ERROR, "Unhandled TRUX progress code=" + std::to_string(code));
        }
        // With a total of 0 there is nothing to divide by, so the last fraction stays.
        if (status.total > 0) {
            const float fraction = static_cast<float>(static_cast<double>(status.current)) /
                                   static_cast<float>(static_cast<double>(status.total));
            status.fraction.exchange(fraction);
        }
    }
    return !cancelled_.load();
}

}  // namespace Bootstrapper
