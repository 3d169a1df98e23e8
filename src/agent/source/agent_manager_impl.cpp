/*
 * Runs requests to an agent server on one policy thread and hands the results to listeners and
 * install contexts. Most host calls only queue a job; the thread runs the queued jobs, then the
 * due policies in order, then sleeps until it is woken. RunMessage drives a message through the
 * states of StepMessage, which share one request, one reply and one parsed object, so two messages
 * must not run at once. How runs end feeds a health record that HasAgentFailed judges, and
 * AbandonAgent raises an epoch number to cut the current run off. Initialize starts the thread,
 * and Shutdown has to join it before the server is released.
 */
#include "agent/agent_manager_impl.h"

#include <algorithm>
#include <chrono>

#include "agent/reply_formats.h"
#include "base/log/log.h"
#include "base/text/printable.h"
#include "base/text/string.h"
#include "base/time/time.h"
#include "crv_json/readers.h"

namespace Agent {

namespace {

constexpr ostr::log::Source kMain("Main");
// A static inside the function is built on first use, so it does not depend on the order in which
// globals are constructed. Initialize adds the policy under this key and RefreshGameList looks it
// up by the same one.
const PolicyKey& GamesListKey() {
    static const PolicyKey key("games list policy");
    return key;
}

}  // namespace

AgentManagerImpl::AgentManagerImpl(AgentServer* server) : server_(server), policyHandler_(new PolicyHandler) {
    // No policy thread exists yet, so this request waits in jobs_ until Initialize starts one.
    SetBetaOptIn(true);
}

AgentManagerImpl::~AgentManagerImpl() {
    // The thread must be joined first, because its jobs and policies use both the handler and the
    // resources released below.
    Shutdown();
    policyHandler_->Clear();
    std::lock_guard<std::recursive_mutex> guard(resourcesLock_);
    resources_.clear();
}

// Answers false while there is no policy thread, whichever thread asks.
bool AgentManagerImpl::OnPolicyThread() const {
    return policyThread_ && Corvane::Thread::GetCurrentThread() == policyThread_;
}

void AgentManagerImpl::PostJob(std::function<void()> job) {
    // After a stop no pass of the loop would take the job, so it is dropped here and its callbacks
    // are never called.
    if (stopRequested_) return;
    jobs_.Push(std::move(job));
    // Signalled after the push, so the woken thread finds the job in the queue.
    policyHandler_->WakeEvent().Signal();
}

void AgentManagerImpl::Initialize() {
    // Started again by the host: the agent is worth asking again.
    abandoned_ = false;
    // Without this, failures counted against the earlier agent would be held against the one being
    // started.
    ResetHealth();
    // A passive manager does not poll for the game list, so RefreshGameList later finds no policy
    // to trigger. The policy is added before the thread starts, so the first pass can already
    // collect it.
    if (!passive_) {
        Corvane::Lock::RefPtr<BaseMessage> message(new GameListMessage(this));
        Corvane::Lock::RefPtr<Policy> policy(new Policy(message.Get(), 300000));
        policyHandler_->AddPolicy(GamesListKey(), policy.Get());
    }
    // A repeated call keeps the running thread. Once a stop was requested no thread is started
    // again, since nothing here takes stopRequested_ back.
    if (!policyThread_ && !stopRequested_) {
        Corvane::Thread::CreateThread(&AgentManagerImpl::PolicyThreadMain, this, &policyThread_, "Policy Handler Thread", 0);
    }
}

// One pass runs the queued jobs, then the due policies, then waits. Jobs come first so that
// policies they trigger can be collected in the same pass.
std::uint32_t AgentManagerImpl::PolicyThreadMain(void* self) {
    auto* manager = static_cast<AgentManagerImpl*>(self);
    PolicyHandler& handler = *manager->policyHandler_.Get();
    while (!manager->stopRequested_) {
        std::function<void()> job;
        while (manager->jobs_.TryPop(job)) manager->runningJobs_.push_back(std::move(job));
        // The queue was emptied into runningJobs_ beforehand, so a job posted by a running job
        // goes to jobs_ and is taken on the next pass. That keeps jobs which post further jobs
        // from holding back the policies for good.
        for (auto& j : manager->runningJobs_) {
            if (manager->stopRequested_) break;
            if (j) j();
        }
        // Releases whatever the jobs captured; jobs skipped because of a stop are discarded here
        // as well.
        manager->runningJobs_.clear();
        std::vector<Corvane::Lock::RefPtr<Policy>> due;
        handler.CollectDuePolicies(due);
        // The sort is stable, so policies that RunsBefore ranks equal keep the order in which the
        // handler collected them.
        std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) {
            return Policy::RunsBefore(*a.Get(), *b.Get());
        });
        for (auto& policy : due) {
            if (manager->stopRequested_) break;
            manager->RunMessage(policy->message);
            handler.FinishRun(*policy.Get());
            policy->message->Rearm();
        }
        // Policies collected but not run (stopping) are left marked running: nothing runs after a stop.
        due.clear();
        if (manager->stopRequested_) break;
        // Sleeps until the handler's next deadline or until the wake event, which PostJob and
        // Shutdown signal so that neither has to wait for that deadline.
        Corvane::Thread::WaitForEvent(handler.WaitMs(), &handler.WakeEvent());
    }
    return 0;
}

// Turns a failed launch into an ordinary error event, with the path of the file concerned among
// the details.
void AgentManagerImpl::RaiseLaunchError(const AgentLaunchException& e) {
    AgentErrorData data;
    data.target = "agent";
    data.code = e.status();
    data.details["filename"] = e.path();
    OnError(data);
}

bool AgentManagerImpl::Backoff(int attempt) {
    // The pause doubles with each attempt and stops growing at attempt 6, which also bounds the
    // shift. With backoffMs at 100, attempts 0, 1 and 2 wait 100, 200 and 400 ms, and attempt 6
    // and later ones wait 6400 ms.
    const std::uint32_t ms = limits_.backoffMs << std::min(attempt, 6);
    std::unique_lock<std::mutex> lock(stopMutex_);
    // The predicate ends the wait early on a stop and guards against spurious wakeups. Shutdown
    // sets the flag under the same mutex, so its notify cannot fall between the check and the
    // wait.
    stopCv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopRequested_.load(); });
    // False tells the caller to give the message up rather than try again.
    return !stopRequested_;
}

namespace {
std::int64_t NowMs() { return Corvane::Time::GetMillisecondCounter(); }
}  // namespace

void AgentManagerImpl::ResetHealth() {
    // The record is replaced as a whole under the lock, so HasAgentFailed cannot read a mix of old
    // and new values.
    std::lock_guard<std::mutex> guard(healthLock_);
    health_ = Health();
}

// Steps one message until it is finished, a stop is requested or the agent is given up on, then
// books the outcome in the health record. Meant for the policy thread: the per-run counters and
// flags are plain members set anew here for each run.
void AgentManagerImpl::RunMessage(const Corvane::Lock::RefPtr<BaseMessage>& message) {
    // Nothing goes to an agent that was given up on until the host starts it again.
    if (abandoned_) return;
    // A reference of its own keeps the message alive through the steps, even if a handler called
    // on the way drops the one passed in.
    Corvane::Lock::RefPtr<BaseMessage> hold(message);
    rehandshakes_ = 0;
    notFoundRestarts_ = 0;
    runSent_ = false;
    runUsable_ = false;
    // AbandonAgent raises epoch_, so a difference from this snapshot means the agent was given up
    // on during the run.
    runEpoch_ = epoch_.load();
    const std::int64_t started = NowMs();
    {
        // Published before the first step, so that HasAgentFailed can notice a run that hangs
        // while it is still in progress.
        std::lock_guard<std::mutex> guard(healthLock_);
        health_.runSinceMs = started;
        health_.runEpoch = runEpoch_;
    }
    try {
        while (!stopRequested_ && epoch_.load() == runEpoch_) {
            if (StepMessage(hold)) break;
        }
    } catch (const AgentLaunchException& e) {
        RaiseLaunchError(e);
        // The exception skips the remaining states, so a message that wants to tell about the
        // missing agent is reported directly instead of through MSGSTATE_REPORT.
        if (hold->OnAgentUnavailable()) hold->Report(*this);
    }
    std::lock_guard<std::mutex> guard(healthLock_);
    // The start time is cleared only if the record still carries this run's epoch, so a record
    // that was reset meanwhile is left alone.
    if (health_.runEpoch == runEpoch_) health_.runSinceMs = 0;
    // A run cut off by AbandonAgent, or one that ended before anything was sent, says nothing
    // about how the agent answers and leaves the count as it was.
    if (epoch_.load() != runEpoch_ || !runSent_) return;
    // One usable reply ends the streak, however many failed before it.
    if (runUsable_) {
        health_.unusableRuns = 0;
        health_.unusableSinceMs = 0;
    } else if (health_.unusableRuns++ == 0) {
        // The first unusable run of a streak fixes its start; later ones only raise the count.
        // Three such runs started at 1000, 5000 and 9000 ms give a count of 3 and a start of 1000.
        health_.unusableSinceMs = started;
    }
}

// Judges the agent without contacting it. The reason must point to a string; it is written when
// the answer is true and left untouched when it is false.
bool AgentManagerImpl::HasAgentFailed(std::string* reason) {
    if (abandoned_) {
        *reason = "the agent was given up on";
        return true;
    }
    const std::int64_t now = NowMs();
    std::lock_guard<std::mutex> guard(healthLock_);
    const FailureLimits& l = failureLimits_;
    // Three tests are tried in turn: the length of the streak, its age, and the age of the run in
    // progress. With unusableMs at 60000, a streak that began at 10000 fails from 70000 on, even
    // if it holds a single run. The age is read only when the count is above zero, because the
    // start time has no meaning otherwise. The last test ignores a run from an earlier epoch.
    if (health_.unusableRuns >= l.maxUnusableRuns) {
        *reason = std::to_string(health_.unusableRuns) + " requests in a row got no usable reply";
    } else if (health_.unusableRuns > 0 && now - health_.unusableSinceMs >= l.unusableMs) {
        *reason = "no usable reply for " + std::to_string(now - health_.unusableSinceMs) + " ms";
    } else if (health_.runSinceMs != 0 && health_.runEpoch == epoch_.load() && now - health_.runSinceMs >= l.inFlightMs) {
        *reason = "a request unanswered for " + std::to_string(now - health_.runSinceMs) + " ms";
    } else {
        return false;
    }
    return true;
}

void AgentManagerImpl::AbandonAgent() {
    // The exchange lets just the first caller through, so the epoch is raised once for each time
    // the agent is given up on. The flag stays set until Initialize clears it.
    if (abandoned_.exchange(true)) return;
    // Raised before the server is told, so a Send that fails as a result finds the new epoch and
    // its message is failed instead of being sent again.
    ++epoch_;
    ResetHealth();
    if (server_) server_->Abandon();
}

// Performs the step for the current state and returns true when the run is over. The usual path is
// begin, send, receive, parse, check, report, done. Begin, OnNotFound and OnSuccess have to set
// the next state themselves; if they leave it unchanged, the loop in RunMessage repeats the same
// step.
bool AgentManagerImpl::StepMessage(const Corvane::Lock::RefPtr<BaseMessage>& messageRef) {
    BaseMessage& message = *messageRef.Get();
    switch (message.state) {
        case MSGSTATE_BEGIN: message.Begin(); break;
        case MSGSTATE_SEND:
            // The request is built anew for each send, so after a fresh greeting the server
            // prepares it again instead of the old one going out unchanged.
            request_.Reset();
            message.BuildRequest(request_);
            server_->PrepareRequest(request_);
            message.state = MSGSTATE_RECEIVE;
            break;
        case MSGSTATE_RECEIVE: {
            reply_ = AgentReply();
            // Set before the call, so a run that ends by an exception out of Send still counts as
            // sent.
            runSent_ = true;
            const int sent = Send(request_, reply_);
            // Greets the agent afresh and goes back to MSGSTATE_SEND, or fails the message when
            // that is no longer allowed. The toggle also switches the transport first.
            auto resend = [&](bool toggle) {
                // A request cut because the agent was given up on is not sent again.
                if (epoch_.load() != runEpoch_) {
                    message.state = MSGSTATE_FAILED;
                    return;
                }
                // A bounded number of fresh greetings per run, with a growing pause.
                if (rehandshakes_ >= limits_.maxRehandshakes) {
                    AgentErrorData data;
                    data.target = "agent";
                    data.code = 2300;
                    OnError(data);
                    message.state = MSGSTATE_FAILED;
                    return;
                }
                // The pause comes before the server lock is taken, so other threads that need the
                // server are not held up by it.
                if (!Backoff(rehandshakes_++)) {
                    message.state = MSGSTATE_FAILED;
                    return;
                }
                // Held across all three calls, so a caller such as GetAgentVersion, which takes
                // the same lock, cannot greet the agent between the disconnect and the reconnect.
                std::lock_guard<std::recursive_mutex> guard(server_->Lock());
                if (toggle) server_->ToggleTransport();
                server_->Disconnect();
                server_->EnsureConnected();
                message.state = MSGSTATE_SEND;
            };
            // Any result but 1 means there is no reply to judge, so the other transport is tried.
            if (sent != 1) {
                resend(true);
                break;
            }
            const int status = reply_.status;
            if (status >= 200 && status <= 299) {
                message.state = MSGSTATE_PARSE;
            } else if (status == 401) {
                // The agent did answer, so the transport is kept and only the greeting is renewed.
                resend(false);
            } else if (status == 404) {
                // A 404 still shows an agent that answers, so the run counts as usable even if the
                // message fails in the end.
                runUsable_ = true;
                message.OnNotFound();
                // A restart in the same run is bounded too.
                if (message.state == MSGSTATE_BEGIN || message.state == MSGSTATE_SEND) {
                    // Only a restart chosen by OnNotFound is counted; another state it picked
                    // stands. With maxNotFoundRestarts at 2, the third such 404 in a run fails the
                    // message.
                    if (notFoundRestarts_ >= limits_.maxNotFoundRestarts || !Backoff(notFoundRestarts_++))
                        message.state = MSGSTATE_FAILED;
                }
            } else if (status == 400 || status == 405) {
                runUsable_ = true;
                // No counter or pause applies to this retry, so ShouldRetry has to return false at
                // some point for the run to end.
                if (message.ShouldRetry()) {
                    message.state = MSGSTATE_SEND;
                } else {
                    AgentErrorData data;
                    data.target = "agent";
                    data.code = 2300;
                    OnError(data);
                    message.state = MSGSTATE_DONE;
                }
            } else {
                // Other statuses, such as 500, do not mark the run as usable, so by themselves
                // they add to the streak that HasAgentFailed looks at.
                message.state = MSGSTATE_FAILED;
            }
            break;
        }
        case MSGSTATE_PARSE: {
            // The object is shared by all messages, so fields from the previous reply have to go
            // first.
            parsed_.Clear();
            std::string why;
            if (reply_.body.empty()) {
                // An empty body is a valid answer: the check below finds no error field in the
                // empty object and goes on to OnSuccess.
                runUsable_ = true;
                message.state = MSGSTATE_CHECK;
            } else if (json::ParseObject(reply_.body, parsed_.object, &why)) {
                for (std::size_t i = 0; i < parsed_.object.Size(); ++i)
                    parsed_.names.emplace_back(parsed_.object.NameAt(i));
                runUsable_ = true;
                message.state = MSGSTATE_CHECK;
            } else {
                OSTR_LOG(kMain, ostr::log::kError) << "Agent reply to " << request_.method << " "
                                                   << Corvane::String::Printable(request_.path)
                                                   << " is not a JSON object: " << why;
                // The run is not marked usable here: a reply that cannot be read counts against
                // the agent.
                message.state = MSGSTATE_FAILED;
            }
            break;
        }
        case MSGSTATE_CHECK: {
            int code = 0;
            // The field must be an integer that IsAgentErrorCode accepts. A reply with some other
            // value in it is handled as a success and left to the message.
            if (Bootstrapper::ReadJsonInt(parsed_.object, "error", code) && IsAgentErrorCode(code)) {
                message.OnAgentError(*this, parsed_);
                message.state = MSGSTATE_DONE;
            } else {
                message.OnSuccess(reply_.status, parsed_);
            }
            break;
        }
        case MSGSTATE_REPORT: {
            const int kind = message.GetReportKind();
            // The cast is unchecked, so kind 1 must be returned by a GameListMessage alone. A kind
            // other than 1 or 2 reports nothing.
            if (kind == 1) OnGameList(static_cast<GameListMessage&>(message).products());
            if (kind == 2) message.Report(*this);
            message.state = MSGSTATE_DONE;
            break;
        }
        // Failure goes through MSGSTATE_DONE too, so OnComplete is also reached by failed
        // messages.
        case MSGSTATE_FAILED: message.state = MSGSTATE_DONE; break;
        case MSGSTATE_DONE:
            // While IsDone answers false the run goes on, either here again or in a state that
            // IsDone has set.
            if (message.IsDone()) {
                message.OnComplete();
                return true;
            }
            break;
        // Ends the run on an unknown state, which would otherwise be stepped forever.
        default: return true;
    }
    return false;
}

// Stops the policy thread, then lets go of the server. It must not be called on the policy thread,
// which would wait for itself. A second call finds neither thread nor server and has no further
// effect.
void AgentManagerImpl::Shutdown() {
    if (policyThread_) {
        {
            std::lock_guard<std::mutex> lock(stopMutex_);
            stopRequested_ = true;
        }
        // The thread may be pausing in Backoff, busy in the launcher or asleep in its loop, so
        // each of these is told before the join.
        stopCv_.notify_all();
        server_->Launcher().RequestStop();
        policyHandler_->WakeEvent().Signal();
        Corvane::Thread::WaitForThread(policyThread_);
        Corvane::Thread::CloseThread(policyThread_);
        policyThread_ = nullptr;
    }
    // Needed when no thread was ever started: later jobs are then dropped and Initialize creates
    // no thread.
    stopRequested_ = true;
    if (server_) {
        // Done after the join, because StepMessage uses server_ without checking it.
        server_->Shutdown();
        server_.Assign(nullptr);
    }
}

// Queues one request outside the policies. An empty body makes it a GET, any other a POST. The
// callback is handed to the message, so it is not called if the job is dropped by a stop.
void AgentManagerImpl::SendSimpleRequest(const std::string& path, const std::string& body, std::function<void(int)> done) {
    PostJob([this, path, body, done] {
        Corvane::Lock::RefPtr<BaseMessage> message(new SimpleMessage(path, body.empty() ? "GET" : "POST", body, done));
        RunMessage(message);
    });
}

// Creates the resource if needed and asks for the operation to be created too, which is why
// callers use the result without a null check. Their casts rely on the type asked for deciding the
// concrete class.
void AgentManagerImpl::GetOperation(Corvane::Lock::RefPtr<Operation>& out, const std::string& uid, AgentOpType type) {
    Corvane::Lock::RefPtr<GameResource> resource;
    GetGameResource(resource, uid);
    resource->GetOrCreateOperation(out, type, true);
}

void AgentManagerImpl::RefreshGameList() {
    PostJob([this] {
        // Held from the lookup to the trigger, because the slot pointer leads into the handler's
        // own storage.
        std::lock_guard<std::recursive_mutex> guard(policyHandler_->Lock());
        auto* slot = policyHandler_->FindPolicy(GamesListKey());
        // The slot is empty when Initialize has not added the policy, as in passive mode.
        if (!*slot) return;
        Policy::TriggerIfIdle(*slot->Get(), 100);
        policyHandler_->WakeEvent().Signal();
    });
}

void AgentManagerImpl::UpdateAgent() {
    PostJob([this] {
        // The operation and its policy are created by the first call; later calls trigger the same
        // one. This happens inside jobs, one at a time, so agentUpdate_ needs no lock.
        if (!agentUpdate_) {
            agentUpdate_.Assign(new AgentUpdateOperation);
            agentUpdate_->policyHandler = policyHandler_;
            Corvane::Lock::RefPtr<BaseMessage> message(new OperationMessage(agentUpdate_.Get()));
            Corvane::Lock::RefPtr<Policy> policy(new Policy(message.Get(), 300000));
            policyHandler_->AddPolicy(agentUpdate_->GetPolicyKey(), policy.Get());
        }
        agentUpdate_->TriggerNow();
    });
}

void AgentManagerImpl::UpdateProduct(const std::string& uid, bool exclusive) {
    PostJob([this, uid, exclusive] {
        // The resources are copied under the lock and stopped after it is released, so the lock is
        // not held while they do their work.
        std::vector<Corvane::Lock::RefPtr<GameResource>> others;
        {
            std::lock_guard<std::recursive_mutex> guard(resourcesLock_);
            for (auto& [key, resource] : resources_)
                if (resource->uid != kPlatformAppUid) others.push_back(resource);
        }
        for (auto& resource : others) {
            // The list leaves out the platform app but not the product to be updated. Start
            // therefore has to come after this loop, or the product's own new update could be
            // stopped by it.
            if (exclusive) resource->StopAll(); else resource->StopBackgroundDownloads(AGENT_OP_UPDATE);
        }
        Corvane::Lock::RefPtr<Operation> op;
        GetOperation(op, uid, AGENT_OP_UPDATE);
        static_cast<InstallOperation*>(op.Get())->Start();
    });
}

void AgentManagerImpl::CancelUpdate(const std::string& uid) {
    PostJob([this, uid] {
        Corvane::Lock::RefPtr<Operation> op;
        GetOperation(op, uid, AGENT_OP_UPDATE);
        // Cancel tells whether something is left to do; without that the policy is not woken.
        if (op->Cancel()) op->TriggerNow();
    });
}

void AgentManagerImpl::StopUpdate(const std::string& uid) {
    PostJob([this, uid] {
        Corvane::Lock::RefPtr<Operation> op;
        GetOperation(op, uid, AGENT_OP_UPDATE);
        if (op->RequestStop()) op->TriggerNow();
    });
}

void AgentManagerImpl::LaunchGame(const std::string& uid, const std::vector<std::string>& arguments) {
    PostJob([this, uid, arguments] {
        std::vector<Corvane::Lock::RefPtr<GameResource>> others;
        {
            std::lock_guard<std::recursive_mutex> guard(resourcesLock_);
            for (auto& [key, resource] : resources_)
                if (resource->uid != kPlatformAppUid) others.push_back(resource);
        }
        // Covers the game being launched as well, since only the platform app was left out.
        for (auto& resource : others) resource->StopBackgroundDownloads(AGENT_OP_GAMESESSION);
        Corvane::Lock::RefPtr<Operation> op;
        GetOperation(op, uid, AGENT_OP_GAMESESSION);
        // Letting the agent take the foreground has no counterpart here.
        Corvane::Lock::RefPtr<GameSession> session(new GameSession);
        session->launch_arguments = arguments;
        auto* execute = static_cast<ExecuteOperation*>(op.Get());
        // Sessions are appended, so launches asked for in quick succession keep their order.
        execute->queuedSessions.push_back(session);
        execute->SendNextSession();
        Corvane::Lock::RefPtr<Operation> version;
        GetOperation(version, uid, AGENT_OP_VERSION);
        static_cast<VersionOperation*>(version.Get())->Refresh();
    });
}

void AgentManagerImpl::LaunchGame(const std::string& uid) { LaunchGame(uid, {}); }

void AgentManagerImpl::SetBackgroundDownload(const std::string& uid, bool enabled) {
    PostJob([this, uid, enabled] {
        Corvane::Lock::RefPtr<Operation> op;
        GetOperation(op, uid, AGENT_OP_BACKFILL);
        auto* backfill = static_cast<BackfillOperation*>(op.Get());
        // An earlier cancel would otherwise still apply to the setting made now.
        backfill->cancelRequested = false;
        backfill->enabled = enabled;
        // An operation still in OPSTATE_CREATE just takes the new setting. A finished one is put
        // back to that state so that it runs again, and one in between is triggered as it stands.
        if (backfill->state != OPSTATE_CREATE) {
            if (backfill->state == OPSTATE_FINISHED) backfill->state = OPSTATE_CREATE;
            backfill->TriggerNow();
        }
    });
}

void AgentManagerImpl::CancelBackgroundDownload(const std::string& uid) {
    PostJob([this, uid] {
        Corvane::Lock::RefPtr<Operation> op;
        GetOperation(op, uid, AGENT_OP_BACKFILL);
        if (op->Cancel()) op->TriggerNow();
    });
}

void AgentManagerImpl::StopBackgroundDownload(const std::string& uid) {
    PostJob([this, uid] {
        Corvane::Lock::RefPtr<Operation> op;
        GetOperation(op, uid, AGENT_OP_BACKFILL);
        if (op->RequestStop()) op->TriggerNow();
    });
}

void AgentManagerImpl::RefreshVersion(const std::string& uid) {
    PostJob([this, uid] {
        Corvane::Lock::RefPtr<Operation> op;
        GetOperation(op, uid, AGENT_OP_VERSION);
        static_cast<VersionOperation*>(op.Get())->Refresh();
    });
}

void AgentManagerImpl::Uninstall(const std::string& uid) {
    PostJob([this, uid] {
        Corvane::Lock::RefPtr<Operation> op;
        GetOperation(op, uid, AGENT_OP_UNINSTALL);
        // A finished uninstall is started over, for a product that was installed again since. In
        // another state the operation is left as it is.
        if (op->state == OPSTATE_FINISHED) {
            op->state = OPSTATE_CREATE;
            op->TriggerNow();
        }
        // A passive manager does not ask for this second operation.
        if (!passive_) {
            Corvane::Lock::RefPtr<Operation> del;
            GetOperation(del, uid, AGENT_OP_DELINSTALLRES);
            del->TriggerNow();
        }
    });
}

void AgentManagerImpl::ChangeBranch(const std::string& uid, const std::string& branch) {
    ParsedData builder;
    builder.SetString("branch", branch);
    std::string body;
    builder.Write(body);
    // The uid becomes part of the request path, so it is encoded first. The callback captures
    // copies because it runs after this call has returned.
    SendSimpleRequest("/game/" + EncodePathSegment(uid), body, [uid, branch](int result) {
        if (result != 0)
            OSTR_LOG(kMain, ostr::log::kError) << "Agent branch change for uid:" << uid << " branch: " << branch
                                               << " failed: " << result;
    });
}

void AgentManagerImpl::CreateShortcut(const std::string& uid, const std::string& title) {
    PostJob([this, uid, title] {
        Corvane::Lock::RefPtr<Operation> op;
        GetOperation(op, uid, AGENT_OP_CREATESHORTCUT);
        // Set before the trigger, so the request cannot go out with an older title.
        static_cast<CreateShortcutOperation*>(op.Get())->title = title;
        op->TriggerNow();
    });
}

void AgentManagerImpl::StopAllOperations(const std::string& uid) {
    PostJob([this, uid] {
        Corvane::Lock::RefPtr<GameResource> resource;
        GetGameResource(resource, uid);
        resource->StopAll();
    });
}

void AgentManagerImpl::SetLocalRequestInfo(const std::string& uid, const std::shared_ptr<LocalRequestInfo>& info) {
    // The answers are copied now, so later changes by the host never race the send.
    const LocalRequestInfo copy = info ? *info : LocalRequestInfo();
    PostJob([this, uid, copy] {
        Corvane::Lock::RefPtr<GameResource> resource;
        GetGameResource(resource, uid);
        {
            auto handle = resource->gameData->Lock();
            handle.GetLocalRequestInfo() = copy;
        }
        Corvane::Lock::RefPtr<Operation> op;
        resource->GetOrCreateOperation(op, AGENT_OP_UPDATE, true);
        op->TriggerNow();
    });
}

void AgentManagerImpl::ApplyInstallSettings(const std::string& uid, const ParsedData& settings) {
    // The caller's object may be gone by the time the job runs, so the job works on a copy.
    ParsedData copy = settings;
    PostJob([this, uid, copy] {
        Corvane::Lock::RefPtr<GameResource> resource;
        GetGameResource(resource, uid);
        resource->ApplyInstallSettings(copy);
    });
}

void AgentManagerImpl::SetBetaOptIn(bool value) {
    // The flag is set only after the agent accepted the request, so a failed attempt leaves later
    // calls free to try again.
    if (betaOptedIn_) return;
    ParsedData builder;
    builder.SetBool("opt_in_feedback", value);
    std::string body;
    builder.Write(body);
    SendSimpleRequest("/agent", body, [this](int result) {
        if (result == 0) {
            OSTR_LOG(kMain, ostr::log::kInfo) << "Agent opted into beta successfully";
            betaOptedIn_ = true;
        } else {
            OSTR_LOG(kMain, ostr::log::kError) << "Agent beta optin failed: " << result;
        }
    });
}

void AgentManagerImpl::SendInstructions(const std::string& product, const std::string& patchUrl,
                                        const std::string& localeHint, const std::string& regionHint,
                                        const std::string& installDir, const std::string& uid) {
    // The URL is the one required value. The other fields are left out when empty instead of being
    // sent as empty strings.
    if (patchUrl.empty()) return;
    // Built by the JSON writer, so no value can break the object.
    ParsedData builder;
    builder.SetString("instructions_patch_url", patchUrl);
    if (!product.empty()) builder.SetString("instructions_product", product);
    if (!localeHint.empty()) builder.SetString("primary_locale_hint", localeHint);
    if (!regionHint.empty()) builder.SetString("patch_region_hint", regionHint);
    if (!installDir.empty()) {
        std::string dir = installDir;
        std::replace(dir.begin(), dir.end(), '\\', '/');
        if (!dir.empty() && dir.back() == '/') dir.pop_back();
        builder.SetString("install_dir", dir);
    }
    std::string text;
    builder.Write(text);
    PostJob([this, uid, text] {
        Corvane::Lock::RefPtr<Operation> op;
        GetOperation(op, uid, AGENT_OP_REGISTER);
        auto* reg = static_cast<RegisterOperation*>(op.Get());
        // The uid still selects the resource here but stays out of the request; RegisterProduct
        // sets the opposite on the same operation, so both have to set it each time.
        reg->includeUid = false;
        reg->SetInstructions(1, text);
    });
}

void AgentManagerImpl::RegisterProduct(const std::string& uid, const std::string& body) {
    PostJob([this, uid, body] {
        Corvane::Lock::RefPtr<Operation> op;
        GetOperation(op, uid, AGENT_OP_REGISTER);
        auto* reg = static_cast<RegisterOperation*>(op.Get());
        reg->includeUid = true;
        reg->SetInstructions(1, body);
    });
}

// Returns false when a context is already entered for the uid or the product is installed. The map
// keeps a bare pointer, so the context must stay alive until ReleaseInstallContext removes it.
bool AgentManagerImpl::RequestInstall(InstallContext* context) {
    const std::string key = context->GetProductUid();
    {
        // The check and the entry share one lock, so two requests for the same uid cannot both
        // succeed. The resource and game data locks are taken inside it; code taking them in the
        // reverse order could deadlock.
        std::lock_guard<std::recursive_mutex> guard(installContextsLock_);
        if (installContexts_.count(key)) return false;
        Corvane::Lock::RefPtr<GameResource> resource;
        // A lookup that does not create, so merely asking leaves no resource behind.
        FindGameResource(resource, key);
        if (resource) {
            auto handle = resource->gameData->Lock();
            if (handle.GetStatus().installed) return false;
        }
        installContexts_[key] = context;
    }
    // Called after the lock is released and before the install job is queued, so the context hears
    // of its registration before that job can run.
    context->OnRegistered();
    Install(context->GetProductUid(), context->GetInstructionsPatchUrl(), context->GetInstructionsProduct(),
            context->GetInstructionsDataset(), context->GetInstructionsRegion(), context->GetInstallType());
    return true;
}

void AgentManagerImpl::ReleaseInstallContext(InstallContext* context) {
    std::lock_guard<std::recursive_mutex> guard(installContextsLock_);
    auto it = installContexts_.find(context->GetProductUid());
    // Compares the pointer too, so a context that was refused cannot remove the one holding the
    // uid.
    if (it != installContexts_.end() && it->second == context) installContexts_.erase(it);
}

InstallContext* AgentManagerImpl::GetInstallContext(const std::string& uid) {
    // The lock covers the lookup alone; whoever owns the context must keep it alive while an event
    // is passed to it.
    std::lock_guard<std::recursive_mutex> guard(installContextsLock_);
    auto it = installContexts_.find(uid);
    return it == installContexts_.end() ? nullptr : it->second;
}

void AgentManagerImpl::Install(const std::string& uid, const std::string& patchUrl, const std::string& product,
                               const std::string& dataset, const std::string& region, InstallType installType) {
    PostJob([this, uid, patchUrl, product, dataset, region, installType] {
        Corvane::Lock::RefPtr<Operation> op;
        GetOperation(op, uid, AGENT_OP_UPDATE);
        auto* install = static_cast<InstallOperation*>(op.Get());
        // Start first: a restart of a finished install would otherwise drop the
        // instructions given in this very call.
        install->Start();
        // An empty value leaves what the operation already has, so a call without a patch URL does
        // not wipe it.
        if (!patchUrl.empty()) {
            install->instructionsPatchUrl = patchUrl;
            install->instructionsProduct = product;
            install->TriggerNow();
        }
        if (!dataset.empty()) {
            install->instructionsDataset = dataset;
            install->TriggerNow();
        }
        if (!region.empty()) install->TriggerNow();
        // Set after the triggers but still in time, because the thread collects due policies only
        // after this job has ended.
        install->installType = installType;
        std::vector<Corvane::Lock::RefPtr<GameResource>> others;
        {
            std::lock_guard<std::recursive_mutex> guard(resourcesLock_);
            for (auto& [key, resource] : resources_)
                if (resource->uid != kPlatformAppUid) others.push_back(resource);
        }
        for (auto& resource : others) resource->StopBackgroundDownloads(AGENT_OP_UPDATE);
    });
}

void AgentManagerImpl::FindGameResource(Corvane::Lock::RefPtr<GameResource>& out, const std::string& uid) {
    std::lock_guard<std::recursive_mutex> guard(resourcesLock_);
    auto it = resources_.find(PolicyKey(uid));
    // Gives null for an unknown uid, unlike GetGameResource.
    out.Assign(it == resources_.end() ? nullptr : it->second.Get());
}

void AgentManagerImpl::GetGameResource(Corvane::Lock::RefPtr<GameResource>& out, const std::string& uid) {
    std::lock_guard<std::recursive_mutex> guard(resourcesLock_);
    // The index operator inserts an empty slot for a new uid, which the next line fills. Both
    // happen under the lock, so two callers get the same resource.
    auto& slot = resources_[PolicyKey(uid)];
    if (!slot) slot.Assign(new GameResource(uid, policyHandler_.Get(), passive_));
    out = slot;
}

// Works on the caller's thread rather than as a job.
void AgentManagerImpl::WatchGameStatus(const std::string& uid) {
    Corvane::Lock::RefPtr<GameResource> resource;
    GetGameResource(resource, uid);
    resource->WatchStatus();
}

void AgentManagerImpl::GetAgentVersion(std::string& out) {
    if (!server_) return;
    try {
        // A fresh greeting, unless one that failed ended while this waited.
        const unsigned seen = server_->ConnectsEnded();
        std::lock_guard<std::recursive_mutex> guard(server_->Lock());
        if (!server_->ConnectFailedSince(seen)) server_->Disconnect();
        server_->EnsureConnectedAfter(seen);
    } catch (const AgentLaunchException& e) {
        RaiseLaunchError(e);
    }
    // Reached after a launch error as well, so the result is then whatever version the server
    // still holds. Without a server the string is left unchanged.
    out = server_->GetVersion();
}

void AgentManagerImpl::GetAgentSession(std::string& out) {
    if (!server_) return;
    try {
        // A fresh greeting, unless one that failed ended while this waited.
        const unsigned seen = server_->ConnectsEnded();
        std::lock_guard<std::recursive_mutex> guard(server_->Lock());
        if (!server_->ConnectFailedSince(seen)) server_->Disconnect();
        server_->EnsureConnectedAfter(seen);
    } catch (const AgentLaunchException& e) {
        RaiseLaunchError(e);
    }
    // As with the version, a failed launch is reported as an error and the session held by the
    // server is returned all the same.
    out = server_->GetSession();
}

void AgentManagerImpl::GetAgentUserId(std::string& out) {
    // Reads what the server already knows, without a new greeting.
    if (server_) out = server_->GetUserId();
}

// Events.

void AgentManagerImpl::OnError(const AgentErrorData& data) {
    // The data is captured by value, as in the other events, so the callback does not depend on
    // the caller's object staying alive.
    NotifyListeners([data](AgentListener* l) { l->OnError(data); });
}
void AgentManagerImpl::OnRegistrationCode(const std::string& uid, int code) {
    NotifyListeners([uid, code](AgentListener* l) { l->OnRegistrationCode(uid, code); });
}
void AgentManagerImpl::OnErrorCleared(const std::string& uid, int code) {
    NotifyListeners([uid, code](AgentListener* l) { l->OnErrorCleared(uid, code); });
}
void AgentManagerImpl::OnProgress(const std::string& uid, const Scoped<InstallProgressInfo>& progress, bool background) {
    NotifyListeners([uid, progress, background](AgentListener* l) {
        // Background progress goes to a separate callback, so a listener can tell it from a
        // foreground install.
        if (background) l->OnProgressDetail(uid, progress); else l->OnProgress(uid, progress);
    });
}
void AgentManagerImpl::OnGameDataChanged(const std::string& uid, const std::shared_ptr<GameData>& data) {
    NotifyListeners([uid, data](AgentListener* l) { l->OnGameDataChanged(uid, data); });
}
void AgentManagerImpl::OnPlayableChanged(const std::string& uid) {
    if (IsPlatformAppUid(uid)) return;
    NotifyListeners([uid](AgentListener* l) { l->OnPlayableChanged(uid); });
}
void AgentManagerImpl::OnVersionInfo(const std::string& uid, const std::string& version) {
    if (IsPlatformAppUid(uid)) return;
    NotifyListeners([uid, version](AgentListener* l) { l->OnVersionInfo(uid, version); });
}
void AgentManagerImpl::OnInstallStarted(const std::string& uid) {
    // The context that asked for the install hears of it before the listeners; there is none if
    // the install was not started through RequestInstall.
    if (InstallContext* context = GetInstallContext(uid)) context->OnInstallStarted();
    NotifyListeners([uid](AgentListener* l) { l->OnInstallStarted(uid); });
}
void AgentManagerImpl::OnOperationStatus(const std::string& uid, AgentOpType type, OperationStatus status) {
    NotifyListeners([uid, type, status](AgentListener* l) { l->OnOperationStatus(uid, type, status); });
}
void AgentManagerImpl::OnUpdateStarted(const std::string& uid, bool freshInstall) {
    if (IsPlatformAppUid(uid)) return;
    NotifyListeners([uid, freshInstall](AgentListener* l) { l->OnUpdateStarted(uid, freshInstall); });
}
void AgentManagerImpl::OnUpdateComplete(const std::string& uid, const std::string& version, bool freshInstall) {
    // One uid is dropped, and the platform app is reported through OnUpdateResult with its
    // version. Other products get OnUpdateComplete, which carries no version.
    if (uid == "client") return;
    if (uid == kPlatformAppUid) {
        NotifyListeners([version](AgentListener* l) { l->OnUpdateResult(kPlatformAppUid, version); });
        return;
    }
    NotifyListeners([uid, freshInstall](AgentListener* l) { l->OnUpdateComplete(uid, freshInstall); });
}
void AgentManagerImpl::OnUpdateStopped(const std::string& uid, bool freshInstall) {
    // For the platform app, only a stopped fresh install is passed on.
    if (IsPlatformAppUid(uid) && !freshInstall) return;
    NotifyListeners([uid, freshInstall](AgentListener* l) { l->OnUpdateStopped(uid, freshInstall); });
}
void AgentManagerImpl::OnPaused(const std::string& uid) {
    if (IsPlatformAppUid(uid)) return;
    NotifyListeners([uid](AgentListener* l) { l->OnPaused(uid); });
}
void AgentManagerImpl::OnResumed(const std::string& uid) {
    if (IsPlatformAppUid(uid)) return;
    NotifyListeners([uid](AgentListener* l) { l->OnResumed(uid); });
}
void AgentManagerImpl::OnBackgroundDownloadStarted(const std::string& uid) {
    if (IsPlatformAppUid(uid)) return;
    NotifyListeners([uid](AgentListener* l) { l->OnBackgroundDownloadStarted(uid); });
}
void AgentManagerImpl::OnBackgroundDownloadComplete(const std::string& uid) {
    if (IsPlatformAppUid(uid)) return;
    NotifyListeners([uid](AgentListener* l) { l->OnBackgroundDownloadComplete(uid); });
}
void AgentManagerImpl::OnInstallForm(const std::string& uid, const Corvane::Lock::RefPtr<InstallForm>& form) {
    // Meant for the requesting context alone, so without one the form goes nowhere.
    if (InstallContext* context = GetInstallContext(uid)) context->OnInstallForm(form);
}
void AgentManagerImpl::OnInstallPending(const std::string& uid) {
    if (InstallContext* context = GetInstallContext(uid)) context->OnInstallPending();
}
void AgentManagerImpl::OnUninstallComplete(const std::string& uid) {
    NotifyListeners([uid](AgentListener* l) { l->OnUninstallComplete(uid); });
}

void AgentManagerImpl::OnGameList(const std::vector<std::string>& products) {
    // Only the first list decides which products must be ready. A product that reported ready
    // before the list came keeps its mark.
    if (!gameListSeen_) {
        gameListSeen_ = true;
        for (const auto& uid : products)
            if (!IsPlatformAppUid(uid) && !productReady_.count(uid)) productReady_[uid] = false;
    }
    NotifyListeners([products](AgentListener* l) { l->OnGameList(products); });
    // Comes after the list is announced, so the notice that everything is ready is raised after
    // it.
    CheckInitialized();
}

void AgentManagerImpl::CheckInitialized() {
    // The second condition makes OnInitialized a one-time event.
    if (!gameListSeen_ || initialized_) return;
    bool all = true;
    for (const auto& [uid, ready] : productReady_) {
        if (!ready) {
            all = false;
            break;
        }
    }
    // With products a and b listed and only a ready, this stays false until OnProductReady is
    // called for b. An empty map counts as all ready, so an empty first list completes it at once.
    initialized_ = all;
    if (all) {
        OSTR_LOG(kMain, ostr::log::kInfo) << "AgentManager is now initialized";
        NotifyListeners([](AgentListener* l) { l->OnInitialized(); });
    }
}

void AgentManagerImpl::OnProductReady(const std::string& uid) {
    if (IsPlatformAppUid(uid) || initialized_) return;
    // Recorded even before the game list has come; the check then waits for OnGameList.
    productReady_[uid] = true;
    if (gameListSeen_) CheckInitialized();
}

}  // namespace Agent
