#pragma once
// ArangoDB's HTTP interface over the engine: routing, authentication and the wire formats
// python-arango reads.
#include <string>

namespace httplib {
class Server;
}

namespace arangodb_standin {

class Engine;

struct ServerOptions {
    std::string user = "root";
    std::string password;
    std::size_t max_body_bytes = 128u << 20;
    int max_json_depth = 64;
};

void install_api(httplib::Server& server, Engine& engine, const ServerOptions& options);

}  // namespace arangodb_standin
