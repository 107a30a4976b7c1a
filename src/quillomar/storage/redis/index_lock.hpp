// IndexLock: the repository-wide indexing lock, an asynchronous context around the Redis lock
// "index:<repo>", kept alive by a heartbeat task while held.
#pragma once

#include "common/coro.hpp"

#include <pybind11/pybind11.h>

#include <string>

namespace qm::redis {
namespace py = pybind11;

class IndexLock {
public:
    IndexLock(py::object redis_cache, py::object repo_name, py::object wait, py::object wait_timeout);

    qm::Coro enter();
    qm::Coro exit(py::object exc_type, py::object exc_value, py::object traceback);
    qm::Coro assert_held(py::object force);
    qm::Coro wait_for_lock();
    qm::Coro heartbeat_loop();

    bool lock_lost() const { return lock_lost_; }
    py::object owner_id() const { return owner_id_; }
    py::object fencing_token() const { return fencing_token_; }

    // The stored fields, for inspection from Python.
    py::object redis() const { return redis_; }
    py::object repo_name() const { return repo_name_; }
    py::str lock_name() const { return lock_name_; }
    bool wait() const { return wait_; }
    py::object wait_timeout() const { return wait_timeout_; }
    py::object heartbeat_task() const { return heartbeat_task_; }
    double last_verified_monotonic() const { return last_verified_monotonic_; }
    const std::string& enforcement() const { return enforcement_; }
    long long verify_interval_seconds() const { return verify_interval_seconds_; }

    // The heartbeat task refers back to this object, so the garbage collector must see through it.
    int traverse(visitproc visit, void* arg) const;
    void clear();

private:
    py::object self() { return py::cast(this); }
    // The cache's answer to `method(lock name, owner)` as True or False; a Redis error is logged
    // with `failure_format` (lock name, error text) and answers None. Cancellation passes through.
    qm::Coro ask_redis(const char* method, py::object owner, const char* failure_format);
    // Loss is recorded in one step, with no suspension point, so the other task never sees it half done.
    // `unconfirmed` says Redis could not answer (a timeout, an outage): the key may still hold this
    // owner, so exit releases it rather than leave the repository busy until the key expires.
    void record_loss(bool unconfirmed);
    qm::Coro release_unconfirmed_owner();

    py::object redis_;
    py::object repo_name_;
    py::str lock_name_;
    bool wait_;
    py::object wait_timeout_;
    py::object owner_id_;
    py::object fencing_token_;
    py::object heartbeat_task_;
    py::object unconfirmed_owner_;  // the owner id of a loss Redis never confirmed, until exit
    bool lock_lost_ = false;
    double last_verified_monotonic_ = 0.0;
    std::string enforcement_;
    long long verify_interval_seconds_;
};

}  // namespace qm::redis
