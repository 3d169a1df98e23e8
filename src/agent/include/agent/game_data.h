/*
 * Keeps a product's record apart from the right to touch it. GameData stores the status, the
 * install answers and the mutex, and its Lock() returns a handle with the same interface that
 * keeps the object alive and the mutex held while it forwards calls. The inline accessors of
 * GameData take no lock themselves, so using them without a handle is unsynchronised.
 */
#pragma once
// One product's status and pending install answers, reached only through a
// handle that holds the product's lock.

#include <memory>
#include <mutex>
#include <string>

#include "agent/policy_key.h"
#include "agent/records.h"

namespace Agent {

class IGameData {
public:
    virtual const GameStatus& GetStatus() const = 0;
    // The reference points into the record itself, so it must not be used once the handle is gone;
    // copy what has to last longer.
    virtual GameStatus& GetStatus() = 0;
    virtual const LocalRequestInfo& GetLocalRequestInfo() const = 0;
    virtual LocalRequestInfo& GetLocalRequestInfo() = 0;
    virtual bool UpdateStatus(const GameStatus& newStatus) = 0;
    virtual bool SetPlayable(bool playable) = 0;
    virtual bool SetInstalled(bool installed) = 0;

protected:
    ~IGameData() = default;
};

class ScopedGameDataHandle;

class GameData final : public IGameData, public std::enable_shared_from_this<GameData> {
public:
    explicit GameData(const std::string& uid);

    const GameStatus& GetStatus() const override { return status_; }
    GameStatus& GetStatus() override { return status_; }
    const LocalRequestInfo& GetLocalRequestInfo() const override { return localRequestInfo_; }
    LocalRequestInfo& GetLocalRequestInfo() override { return localRequestInfo_; }
    // Through the handle this runs with mutex_ already held. The mutex is not recursive, so a call
    // to Lock() from here could deadlock.
    bool UpdateStatus(const GameStatus& newStatus) override;
    bool SetPlayable(bool playable) override;
    bool SetInstalled(bool installed) override;

    // Throws std::bad_weak_ptr when no shared_ptr owns this object.
    ScopedGameDataHandle Lock();
    const PolicyKey& GetKey() const { return key_; }

private:
    friend class ScopedGameDataHandle;
    PolicyKey key_;
    GameStatus status_;
    LocalRequestInfo localRequestInfo_;
    std::mutex mutex_;
};

class ScopedGameDataHandle final : public IGameData {
public:
    // A moved-from handle has a null data_ and must not be called again. Declaring the move also
    // rules out copying, so a held lock has one handle.
    ScopedGameDataHandle(ScopedGameDataHandle&& other) noexcept = default;
    ~ScopedGameDataHandle() = default;

    const GameStatus& GetStatus() const override { return data_->GetStatus(); }
    GameStatus& GetStatus() override { return data_->GetStatus(); }
    const LocalRequestInfo& GetLocalRequestInfo() const override { return data_->GetLocalRequestInfo(); }
    LocalRequestInfo& GetLocalRequestInfo() override { return data_->GetLocalRequestInfo(); }
    bool UpdateStatus(const GameStatus& newStatus) override { return data_->UpdateStatus(newStatus); }
    bool SetPlayable(bool playable) override { return data_->SetPlayable(playable); }
    bool SetInstalled(bool installed) override { return data_->SetInstalled(installed); }

private:
    friend class GameData;
    explicit ScopedGameDataHandle(std::shared_ptr<GameData> data)
        : data_(std::move(data)), lock_(data_->mutex_) {}
    // Must stay declared before lock_: the mutex is reached through data_, and at destruction it
    // is unlocked before the last reference can free it.
    std::shared_ptr<GameData> data_;
    std::unique_lock<std::mutex> lock_;
};

}  // namespace Agent
