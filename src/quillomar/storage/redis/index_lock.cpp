#include "index_lock.hpp"

#include "common/errors.hpp"
#include "common/collectable.hpp"
#include "common/py.hpp"
#include "support.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

namespace qm::redis {
namespace {

double monotonic_now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double wall_now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string enforcement_policy() {
    py::object configured = state.setting_or("lock_enforcement", py::str("strict"));
    std::string policy = py::str(configured).attr("strip")().attr("lower")().cast<std::string>();
    if (policy != "strict" && policy != "best_effort") {
        state.logger().warning("Unknown lock enforcement policy '%s'; defaulting to strict", policy);
        policy = "strict";
    }
    return policy;
}

long long verify_interval() {
    return std::max(qm::to_int(state.setting_or("lock_verify_interval_seconds", py::int_(10))), 1LL);
}

bool is_acquisition_pair(py::handle result) {
    if (!qm::is_tuple(result) && !qm::is_list(result)) return false;
    return py::len(result) == 2 && !qm::is_empty_text(result[py::int_(0)]);
}

}  // namespace

IndexLock::IndexLock(py::object redis_cache, py::object repo_name, py::object wait, py::object wait_timeout)
    : redis_(std::move(redis_cache)),
      repo_name_(std::move(repo_name)),
      lock_name_("index:" + qm::to_str(repo_name_)),
      wait_(qm::truthy(wait)),
      wait_timeout_(qm::truthy(wait_timeout) ? wait_timeout : state.setting("lock_wait_timeout")),
      owner_id_(py::none()),
      fencing_token_(py::none()),
      heartbeat_task_(py::none()),
      unconfirmed_owner_(py::none()),
      enforcement_(enforcement_policy()),
      verify_interval_seconds_(verify_interval()) {}

qm::Coro IndexLock::enter() {
    py::object acquired;
    if (wait_) {
        acquired = co_await wait_for_lock();
    } else {
        acquired = co_await redis_.attr("acquire_lock_with_token")(lock_name_);
    }
    if (!is_acquisition_pair(acquired)) {
        indexing_lock_error.raise("Repository '" + qm::to_str(repo_name_) +
                                  "' is already being indexed. Use --wait to wait for lock, or "
                                  "'quillomar locks clear' to force.");
    }
    owner_id_ = acquired[py::int_(0)];
    fencing_token_ = acquired[py::int_(1)];
    heartbeat_task_ = qm::module_attr("asyncio", "create_task")(self().attr("_heartbeat_loop")());
    last_verified_monotonic_ = monotonic_now();
    co_return self();
}

qm::Coro IndexLock::wait_for_lock() {
    const double start = wall_now();
    while (py::float_(wall_now() - start) < wait_timeout_) {
        py::object acquired = co_await redis_.attr("acquire_lock_with_token")(lock_name_);
        if (is_acquisition_pair(acquired)) co_return acquired;
        co_await qm::module_attr("asyncio", "sleep")(state.setting("lock_wait_poll_interval"));
    }
    co_return py::none();
}

qm::Coro IndexLock::heartbeat_loop() {
    for (;;) {
        co_await qm::module_attr("asyncio", "sleep")(state.setting("lock_heartbeat_interval"));
        if (owner_id_.is_none()) co_return py::none();
        py::object owner = owner_id_;
        py::object extended =
            co_await ask_redis("extend_lock", owner, "Lock '%s' heartbeat failed (Redis error): %s");
        if (qm::truthy(extended)) continue;
        state.logger().error("Lock '%s' lost — extend failed for owner %s", lock_name_, owner);
        record_loss(extended.is_none());
        co_return py::none();
    }
}

qm::Coro IndexLock::assert_held(py::object force) {
    const std::string name = qm::to_str(lock_name_);
    std::string message;
    if (owner_id_.is_none()) {
        message = lock_lost_ ? "Lock '" + name + "' was lost" : "Lock '" + name + "' is not held";
    } else {
        const double now = monotonic_now();
        if (!qm::truthy(force) && now - last_verified_monotonic_ < static_cast<double>(verify_interval_seconds_)) {
            co_return py::none();
        }
        py::object owner = owner_id_;
        py::object owned =
            co_await ask_redis("is_lock_owner", owner, "Lock '%s' ownership check failed (Redis error): %s");
        last_verified_monotonic_ = now;
        if (owner_id_.is_none()) {
            // The heartbeat recorded a loss while the check was in flight: the token is gone, so
            // returning normally would hand the caller a null token for its next fenced write.
            message = "Lock '" + name + "' was lost";
        } else if (qm::truthy(owned)) {
            co_return py::none();
        } else {
            record_loss(owned.is_none());
            message = "Lock '" + name + "' is no longer owned by this process (owner token " + qm::to_str(owner) + ")";
        }
    }
    if (enforcement_ == "strict") lock_lost_error.raise(message);
    state.logger().warning("%s; continuing due to best_effort enforcement", message);
    co_return py::none();
}

qm::Coro IndexLock::exit(py::object, py::object, py::object) {
    // A cancellation of the holder that arrives while the heartbeat is being stopped must not be
    // mistaken for the heartbeat's own end: it is kept and raised once the lock is released.
    std::exception_ptr holder_cancelled;
    if (!heartbeat_task_.is_none()) {
        py::object task = heartbeat_task_;
        py::object holder = qm::module_attr("asyncio", "current_task")();
        const long long cancels_before = qm::pending_cancellations(holder);
        task.attr("cancel")();
        std::exception_ptr ended_with;
        try {
            co_await task;
        } catch (...) {
            ended_with = std::current_exception();
        }
        if (ended_with) {
            if (!qm::error_matches(ended_with, qm::module_attr("asyncio", "CancelledError"))) {
                std::rethrow_exception(ended_with);
            }
            if (qm::pending_cancellations(holder) > cancels_before) holder_cancelled = ended_with;
        }
    }
    if (!qm::is_empty_text(owner_id_)) {
        std::exception_ptr release_failed;
        try {
            co_await redis_.attr("release_lock")(lock_name_, owner_id_);
        } catch (...) {
            release_failed = std::current_exception();
        }
        if (release_failed) std::rethrow_exception(holder_cancelled ? holder_cancelled : release_failed);
    }
    owner_id_ = py::none();
    fencing_token_ = py::none();
    co_await release_unconfirmed_owner();
    if (holder_cancelled) std::rethrow_exception(holder_cancelled);
    co_return py::none();
}

qm::Coro IndexLock::ask_redis(const char* method, py::object owner, const char* failure_format) {
    try {
        co_return py::bool_(qm::truthy(co_await redis_.attr(method)(lock_name_, owner)));
    } catch (...) {
        qm::rethrow_if_cancel_or_exit(std::current_exception());
        state.logger().error(failure_format, lock_name_, qm::error_text(std::current_exception()));
    }
    co_return py::none();
}

// The release deletes the key only while it still holds this owner id, so it can never take a lock
// that another owner acquired since. Its failure is only logged: the key lapses by its expiry, and
// an error here would replace the LockLostError the guarded work is most likely leaving with.
qm::Coro IndexLock::release_unconfirmed_owner() {
    if (unconfirmed_owner_.is_none()) co_return py::none();
    py::object owner = std::exchange(unconfirmed_owner_, py::none());
    try {
        co_await redis_.attr("release_lock")(lock_name_, owner);
    } catch (...) {
        qm::rethrow_if_cancel_or_exit(std::current_exception());
        state.logger().warning("Lock '%s' could not be released after its loss: %s", lock_name_,
                               qm::error_text(std::current_exception()));
    }
    co_return py::none();
}

void IndexLock::record_loss(bool unconfirmed) {
    lock_lost_ = true;
    if (unconfirmed) unconfirmed_owner_ = owner_id_;
    owner_id_ = py::none();
    fencing_token_ = py::none();
}

int IndexLock::traverse(visitproc visit, void* arg) const {
    return qm::visit_each(visit, arg, {redis_, repo_name_, wait_timeout_, owner_id_, fencing_token_, heartbeat_task_,
                                       unconfirmed_owner_});
}

void IndexLock::clear() {
    heartbeat_task_ = py::none();
    redis_ = py::none();
}

}  // namespace qm::redis
