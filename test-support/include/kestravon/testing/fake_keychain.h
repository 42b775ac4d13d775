// An in-memory keychain backend for the credential store's tests, with scripted answers.
//
// Items are kept by (service, account). fail_next() makes the next call of one operation
// answer a status instead of doing its work; answer_next_copy() makes the next copy answer
// other bytes than those stored. Every call is recorded in order. Safe to use from the
// blocking pool's threads.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestravon/github_account/keychain_store.h"

namespace kestravon::testing {

// Stands in for a keychain by answering from a map under one mutex. Each backend call takes the
// lock, records itself, then looks for a scripted status of its own kind, and reaches the stored
// items only when there is none. A copy has one more stage in between, the queue of prepared
// bytes. The test-side methods take the same lock but leave no record, so setting up and
// inspecting items does not disturb the call history.
class FakeKeychain final : public github_account::KeychainBackend {
  public:
    using Status = github_account::KeychainStatus;
    enum class Operation { AddOrUpdate, Copy, Remove };

    struct Call {
        Operation operation;
        std::string service;
        std::string account;
    };

    Status add_or_update(std::string_view service, std::string_view account,
                         std::string_view value) override {
        std::lock_guard lock(mutex_);
        record(Operation::AddOrUpdate, service, account);
        // A scripted status returns before the map is touched, so even a scripted Success stores
        // nothing. The call is already recorded by then.
        if (auto scripted = take(Operation::AddOrUpdate)) {
            return *scripted;
        }
        items_[{std::string(service), std::string(account)}] = std::string(value);
        return Status::Success;
    }

    Status copy(std::string_view service, std::string_view account,
                support::SecretBuffer& value) override {
        std::lock_guard lock(mutex_);
        record(Operation::Copy, service, account);
        if (auto scripted = take(Operation::Copy)) {
            return *scripted;
        }
        // Prepared bytes come after a scripted status and before the map: a scripted failure
        // leaves them queued for a later copy, and they are answered even for an item that was
        // never stored.
        if (!copy_answers_.empty()) {
            value.append(copy_answers_.front());
            copy_answers_.pop_front();
            return Status::Success;
        }
        auto it = items_.find({std::string(service), std::string(account)});
        if (it == items_.end()) {
            return Status::ItemNotFound;
        }
        value.append(it->second);
        return Status::Success;
    }

    Status remove(std::string_view service, std::string_view account) override {
        std::lock_guard lock(mutex_);
        record(Operation::Remove, service, account);
        if (auto scripted = take(Operation::Remove)) {
            return *scripted;
        }
        // Keys are unique, so erase gives 1 or 0, and 0 means there was nothing to remove.
        return items_.erase({std::string(service), std::string(account)}) > 0
                   ? Status::Success
                   : Status::ItemNotFound;
    }

    // Statuses queue up: two for the same operation answer its next two calls in order.
    void fail_next(Operation operation, Status status) {
        std::lock_guard lock(mutex_);
        scripted_.emplace_back(operation, status);
    }
    void answer_next_copy(std::string bytes) {
        std::lock_guard lock(mutex_);
        copy_answers_.push_back(std::move(bytes));
    }
    // Bypasses the script as well, so a status queued for AddOrUpdate stays for the next real
    // call.
    void put(std::string_view service, std::string_view account, std::string value) {
        std::lock_guard lock(mutex_);
        items_[{std::string(service), std::string(account)}] = std::move(value);
    }
    [[nodiscard]] std::optional<std::string> item(std::string_view service,
                                                  std::string_view account) const {
        std::lock_guard lock(mutex_);
        auto it = items_.find({std::string(service), std::string(account)});
        if (it == items_.end()) {
            return std::nullopt;
        }
        return it->second;
    }
    [[nodiscard]] std::size_t item_count() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }
    [[nodiscard]] std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    [[nodiscard]] std::size_t count(Operation operation) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const Call& c : calls_) {
            n += c.operation == operation ? 1 : 0;
        }
        return n;
    }

  private:
    // The caller must already hold mutex_, which is not recursive. The views are copied because
    // the record outlives the call's arguments.
    void record(Operation operation, std::string_view service, std::string_view account) {
        calls_.push_back(Call{operation, std::string(service), std::string(account)});
    }
    // Needs mutex_ held. Takes the oldest entry for this operation and skips others: with (Copy,
    // A), (Remove, B) queued, a remove gets B and A stays. The status is copied out first because
    // erase invalidates the iterator.
    std::optional<Status> take(Operation operation) {
        for (auto it = scripted_.begin(); it != scripted_.end(); ++it) {
            if (it->first == operation) {
                Status s = it->second;
                scripted_.erase(it);
                return s;
            }
        }
        return std::nullopt;
    }

    // Mutable so that the const readers can lock it too.
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string> items_;
    std::deque<std::pair<Operation, Status>> scripted_;
    std::deque<std::string> copy_answers_;
    std::vector<Call> calls_;
};

}  // namespace kestravon::testing
