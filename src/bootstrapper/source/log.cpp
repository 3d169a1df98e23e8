/*
 * Writes main log lines and bridges the time before the real sinks exist. KeepEarlyLogLines()
 * registers a sink that stores entries; ReplayEarlyLogLines() sends them through the registry
 * again, so it belongs after the other sinks are added.
 */
#include "bootstrapper/log.h"

#include <mutex>
#include <vector>

namespace Bootstrapper {
namespace {

class EarlySink final : public ostr::log::Sink {
public:
    void Write(const ostr::log::Entry& entry) override
    {
        std::lock_guard lock(mutex_);
        if (keeping_) {
            entries_.push_back(entry);
        }
    }

    std::vector<ostr::log::Entry> Release()
    {
        std::lock_guard lock(mutex_);
        // The sink is still registered during the replay and would otherwise store the same
        // entries again.
        keeping_ = false;
        return std::move(entries_);
    }

private:
    std::mutex mutex_;
    bool keeping_ = true;
    std::vector<ostr::log::Entry> entries_;
};

// Owned by the sink registry once added; forgotten after the replay.
EarlySink* g_earlySink = nullptr;

}  // namespace

const ostr::log::Source& GetMainLogSource()
{
    static const ostr::log::Source source("Main");
    return source;
}

void LogMain(unsigned level, std::string_view text)
{
    OSTR_LOG(GetMainLogSource(), level) << text;
}

void KeepEarlyLogLines()
{
    if (!g_earlySink) {
        g_earlySink = new EarlySink;
        ostr::log::GetSinkRegistry().AddSink(g_earlySink);
    }
}

void ReplayEarlyLogLines()
{
    if (!g_earlySink) {
        return;
    }
    auto entries = g_earlySink->Release();
    // The registry owns the sink, so the pointer is dropped, not deleted; a second replay then
    // does nothing.
    g_earlySink = nullptr;
    for (const auto& entry : entries) {
        ostr::log::GetSinkRegistry().Dispatch(entry);
    }
}

}  // namespace Bootstrapper
