#pragma once
// Connection handling for the HTTP server: each connection has its own thread, so a client that
// idles or sends slowly holds nothing but that thread, and a request's headers must arrive within
// a few seconds, so idle strangers cannot pile up threads for long.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

namespace arangodb_standin {

struct ConnectionLimits {
    std::chrono::milliseconds header_time{5000};  // from a request's first byte to its blank line
    std::size_t header_bytes = 64 << 10;
    std::size_t max_connections = 1024;  // further clients wait to be accepted
};

// The length a request's Content-Length announces: 0 without one, nullopt when it is no plain
// decimal number that fits 64 bits.
std::optional<std::uint64_t> content_length(const httplib::Request& req);

class HttpServer : public httplib::Server {
public:
    explicit HttpServer(ConnectionLimits limits = {});

private:
    bool process_and_close_socket(socket_t sock) override;

    ConnectionLimits limits_;
};

// Runs each task on a thread of its own, at most `max_threads` at once; enqueue waits for a free
// place, which holds back the accept loop.
class ThreadPerTask : public httplib::TaskQueue {
public:
    explicit ThreadPerTask(std::size_t max_threads) : max_threads_(max_threads) {}
    void enqueue(std::function<void()> fn) override;
    // Waits for the running tasks to end.
    void shutdown() override;

private:
    void finished();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t running_ = 0;
    const std::size_t max_threads_;
};

}  // namespace arangodb_standin
