#include "connections.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

namespace arangodb_standin {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often a waiting connection looks whether the server is stopping.
constexpr milliseconds stop_check_interval{200};
// How long a lingering close waits for more of a request the client stopped sending.
constexpr milliseconds linger_idle{2000};

void address_of(socket_t sock, bool peer, std::string& ip, int& port) {
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    auto* raw = reinterpret_cast<sockaddr*>(&address);
    if ((peer ? getpeername(sock, raw, &length) : getsockname(sock, raw, &length)) != 0) return;
    std::array<char, NI_MAXHOST> host{};
    std::array<char, NI_MAXSERV> service{};
    if (getnameinfo(raw, length, host.data(), host.size(), service.data(), service.size(),
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return;
    ip = host.data();
    port = std::atoi(service.data());
}

// nullopt: a body of unknown length (chunked), or a Content-Length that is no number.
std::optional<std::uint64_t> announced_body_length(const httplib::Request& req) {
    if (req.has_header("Transfer-Encoding")) return std::nullopt;
    return content_length(req);
}

// A socket read through a small buffer (the request parser reads header lines byte by byte). While
// a request's headers are arriving, reads stop at the header deadline or the header size limit.
class ConnectionStream : public httplib::Stream {
public:
    ConnectionStream(socket_t sock, const std::atomic<socket_t>& listener, milliseconds read_timeout,
                     milliseconds write_timeout, const ConnectionLimits& limits)
        : sock_(sock), listener_(listener), read_timeout_(read_timeout), write_timeout_(write_timeout),
          limits_(limits) {}

    // Waits up to `idle` for the first byte of the next request and starts its header clock.
    bool next_request_arrives(milliseconds idle) {
        if (begin_ == end_ && !wait_for(POLLIN, Clock::now() + idle)) return false;
        headers_pending_ = true;
        header_deadline_ = Clock::now() + limits_.header_time;
        header_bytes_ = 0;
        body_bytes_ = 0;
        body_length_ = 0;
        return true;
    }

    void headers_complete(const httplib::Request& req) {
        headers_pending_ = false;
        body_length_ = announced_body_length(req);
    }

    // After a request whose headers never completed, or whose body the handler left unread (it
    // would be taken for the next request), the connection cannot carry another one.
    bool reusable() const {
        if (headers_pending_) return false;
        return body_length_ ? body_bytes_ >= *body_length_ : body_bytes_ > 0;
    }

    bool is_readable() const override {
        if (begin_ < end_) return true;
        auto deadline = Clock::now() + read_timeout_;
        if (headers_pending_) deadline = std::min(deadline, header_deadline_);
        return wait_for(POLLIN, deadline);
    }

    bool is_writable() const override { return wait_for(POLLOUT, Clock::now() + write_timeout_); }

    ssize_t read(char* ptr, size_t size) override {
        // Past the limit the request ends here, for the parser: a request line cut short is still
        // answered (414, as one over the parser's own limit is), and cut headers get their 400.
        if (headers_pending_ && header_bytes_ >= limits_.header_bytes) return 0;
        if (begin_ == end_) {
            if (!is_readable()) return -1;
            ssize_t n = receive(buffer_.data(), buffer_.size());
            if (n <= 0) return n;
            begin_ = 0;
            end_ = static_cast<std::size_t>(n);
        }
        std::size_t n = std::min(size, end_ - begin_);
        if (headers_pending_) n = std::min(n, limits_.header_bytes - header_bytes_);
        std::memcpy(ptr, buffer_.data() + begin_, n);
        begin_ += n;
        if (headers_pending_) {
            header_bytes_ += n;
        } else {
            body_bytes_ += n;
        }
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        while (true) {
            ssize_t n = ::send(sock_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n >= 0) return n;
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
            if (!is_writable()) return -1;
        }
    }

    // Closing over input the client is still sending makes the kernel reset the connection, which
    // can destroy the reply before the client reads it. So, as a lingering close does, our side is
    // shut first and the rest of the request read and dropped until the client stops sending.
    void linger() {
        char byte;
        if (begin_ == end_ && ::recv(sock_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) return;
        ::shutdown(sock_, SHUT_WR);
        const auto give_up = Clock::now() + limits_.header_time;
        while (wait_for(POLLIN, std::min(give_up, Clock::now() + linger_idle)) &&
               receive(buffer_.data(), buffer_.size()) > 0) {
        }
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(sock_, true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(sock_, false, ip, port); }
    socket_t socket() const override { return sock_; }

private:
    ssize_t receive(char* ptr, std::size_t size) const {
        while (true) {
            ssize_t n = ::recv(sock_, ptr, size, 0);
            if (n >= 0 || errno != EINTR) return n;
        }
    }

    // Waits in short steps, so a stopping server is noticed.
    bool wait_for(short events, Clock::time_point deadline) const {
        while (listener_ != INVALID_SOCKET) {
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return false;
            pollfd fd{sock_, events, 0};
            int ready = ::poll(&fd, 1, static_cast<int>(std::min(left, stop_check_interval).count()));
            if (ready > 0) return true;
            if (ready < 0 && errno != EINTR) return false;
        }
        return false;
    }

    socket_t sock_;
    const std::atomic<socket_t>& listener_;
    milliseconds read_timeout_, write_timeout_;
    const ConnectionLimits& limits_;
    std::array<char, 16 << 10> buffer_;
    std::size_t begin_ = 0, end_ = 0;
    bool headers_pending_ = false;
    Clock::time_point header_deadline_;
    std::size_t header_bytes_ = 0;
    std::uint64_t body_bytes_ = 0;
    std::optional<std::uint64_t> body_length_ = 0;
};

milliseconds duration_of(time_t sec, time_t usec) { return milliseconds(sec * 1000 + usec / 1000); }

}  // namespace

std::optional<std::uint64_t> content_length(const httplib::Request& req) {
    if (!req.has_header("Content-Length")) return 0;
    const std::string text = req.get_header_value("Content-Length");
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoull(text);
}

HttpServer::HttpServer(ConnectionLimits limits) : limits_(limits) {
    new_task_queue = [max = limits_.max_connections] { return new ThreadPerTask(max); };
}

bool HttpServer::process_and_close_socket(socket_t sock) {
    // Replies are written whole; delaying their last segment only adds latency.
    int on = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    ConnectionStream stream(sock, svr_sock_, duration_of(read_timeout_sec_, read_timeout_usec_),
                            duration_of(write_timeout_sec_, write_timeout_usec_), limits_);
    const milliseconds idle = std::chrono::seconds(keep_alive_timeout_sec_);
    bool ok = false;
    for (std::size_t left = keep_alive_max_count_; left > 0; --left) {
        if (!stream.next_request_arrives(idle)) break;
        bool closed = false;
        ok = process_request(stream, left == 1, closed, [&](httplib::Request& req) { stream.headers_complete(req); });
        if (!ok || closed || !stream.reusable()) break;
    }
    stream.linger();
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
}

void ThreadPerTask::enqueue(std::function<void()> fn) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return running_ < max_threads_; });
        ++running_;
    }
    try {
        std::thread([this, fn] {
            fn();
            finished();
        }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: serve the connection here rather than drop its socket unclosed.
        fn();
        finished();
    }
}

void ThreadPerTask::finished() {
    std::lock_guard<std::mutex> lock(mutex_);
    --running_;
    changed_.notify_all();
}

void ThreadPerTask::shutdown() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return running_ == 0; });
}

}  // namespace arangodb_standin
