// arangodb-standin --port N [--bind ADDR] [--data-dir DIR [--compact-bytes N]]
// The root password comes from ARANGO_ROOT_PASSWORD (or the file named by
// ARANGO_ROOT_PASSWORD_FILE), never from the command line, where other users could read it.
#include <httplib.h>
#include <signal.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

#include "connections.hpp"
#include "engine.hpp"
#include "http_api.hpp"

// Freed pages go back to the system within a second, so the resident size follows the stored data
// rather than the largest query seen recently. A background thread does the returning: it happens
// also while the server idles, and requests never wait for it. The allocator reads this setting
// through the dynamic symbol table, so it must stay visible however the build hides symbols.
extern "C" __attribute__((visibility("default"))) const char* malloc_conf;
const char* malloc_conf = "background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0";

namespace {

struct Arguments {
    int port = 8529;
    std::string bind = "127.0.0.1";
    std::optional<std::string> data_dir;
    // The journal size past which a snapshot replaces it.
    std::uint64_t compact_bytes = 64u << 20;
};

[[noreturn]] void usage(const std::string& problem) {
    std::cerr << "arangodb-standin: " << problem << "\n"
              << "usage: arangodb-standin --port N [--bind ADDR] [--data-dir DIR [--compact-bytes N]]\n"
              << "       the root password is read from ARANGO_ROOT_PASSWORD or ARANGO_ROOT_PASSWORD_FILE\n";
    std::exit(2);
}

Arguments parse_arguments(int argc, char** argv) {
    Arguments args;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage("missing value for " + arg);
            return argv[++i];
        };
        if (arg == "--port") {
            std::string v = value();
            char* end = nullptr;
            long port = std::strtol(v.c_str(), &end, 10);
            if (*end || port < 0 || port > 65535) usage("bad port " + v);
            args.port = static_cast<int>(port);
        } else if (arg == "--bind") {
            args.bind = value();
        } else if (arg == "--data-dir") {
            args.data_dir = value();
        } else if (arg == "--compact-bytes") {
            std::string v = value();
            char* end = nullptr;
            errno = 0;
            unsigned long long bytes = std::strtoull(v.c_str(), &end, 10);
            if (v.empty() || *end || errno || v[0] == '-') usage("bad journal size " + v);
            args.compact_bytes = bytes;
        } else {
            usage("unknown argument " + arg);
        }
    }
    return args;
}

std::string root_password() {
    if (const char* value = std::getenv("ARANGO_ROOT_PASSWORD"); value && *value) return value;
    if (const char* path = std::getenv("ARANGO_ROOT_PASSWORD_FILE"); path && *path) {
        std::ifstream in(path);
        if (!in) usage(std::string("cannot read ARANGO_ROOT_PASSWORD_FILE ") + path);
        std::stringstream text;
        text << in.rdbuf();
        std::string password = text.str();
        while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
        if (!password.empty()) return password;
    }
    usage("refusing to start without a root password (set ARANGO_ROOT_PASSWORD)");
}

}  // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_CTYPE, "C.UTF-8");
    Arguments args = parse_arguments(argc, argv);
    arangodb_standin::ServerOptions options;
    options.password = root_password();

    // Termination signals are taken by one thread, so the server stops between requests.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<arangodb_standin::Engine> engine;
    try {
        std::optional<std::filesystem::path> dir;
        if (args.data_dir) dir = *args.data_dir;
        engine = std::make_unique<arangodb_standin::Engine>(dir, arangodb_standin::ParseLimits{}, args.compact_bytes);
    } catch (const std::exception& e) {
        std::cerr << "arangodb-standin: cannot open data directory: " << e.what() << "\n";
        return 1;
    }

    arangodb_standin::HttpServer server;
    server.set_keep_alive_max_count(10000);
    server.set_keep_alive_timeout(5);
    // Only once its headers are in: a large body may arrive slowly.
    server.set_read_timeout(60);
    server.set_write_timeout(60);
    arangodb_standin::install_api(server, *engine, options);

    int port = args.port;
    if (port == 0) {
        port = server.bind_to_any_port(args.bind);
        if (port < 0) {
            std::cerr << "arangodb-standin: cannot bind " << args.bind << "\n";
            return 1;
        }
    } else if (!server.bind_to_port(args.bind, port)) {
        std::cerr << "arangodb-standin: cannot bind " << args.bind << ":" << port << "\n";
        return 1;
    }

    std::thread stopper([&server, signals] {
        int received = 0;
        sigwait(&signals, &received);
        server.stop();
    });
    std::cout << "arangodb-standin ready on http://" << args.bind << ":" << port << std::endl;
    bool ok = server.listen_after_bind();
    if (stopper.joinable()) {
        // listen can also end on its own (a socket error); wake the signal thread so it can finish.
        pthread_kill(stopper.native_handle(), SIGTERM);
        stopper.join();
    }
    return ok ? 0 : 1;
}
