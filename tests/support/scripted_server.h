// The scripted tile server (tileserver.py) for tests: started on 127.0.0.1 by a test, given
// its exchanges as JSON, stopped by Finish, which gives the server's report.
//
//   zts_test::ScriptedServer server(R"([{"path": "/1/0/0.png", "status": 404}])");
//   ... read "http://127.0.0.1:<port>/{z}/{x}/{y}.png" through server.Url() ...
//   zts_test::ServerReport report = server.Finish();
//   EXPECT_TRUE(report.Complete()) << report.Text();
//
// For HTTPS, MakeCertificate writes a throw-away certificate for 127.0.0.1 and its key.
//
// The server (Python) and openssl are programs of the build machine. A Windows test runs
// under Wine, where it can start such a program but neither wait for it nor signal it: it
// gives them the paths of the build machine and holds a connection to each on 127.0.0.1 for
// as long as the program runs (see tileserver.py, --control-port).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zts_test {

/// What the server saw.
struct ServerReport {
    struct Request {
        std::string method;
        std::string path;
        int status = 0;
        std::vector<std::pair<std::string, std::string>> headers;
        /// The value of a request header (names compare without regard to case), or empty.
        std::string Header(const std::string& name) const;
    };
    std::vector<Request> requests;  ///< in the order they came
    size_t unexpected = 0;          ///< requests that no exchange answered
    size_t unused = 0;              ///< exchanges that were not used as scripted
    size_t connections = 0;         ///< connections accepted
    size_t mostAtOnce = 0;          ///< the most requests answered at the same time
    std::string text;               ///< the report as the server wrote it

    /// Every scripted exchange used, and nothing unscripted asked.
    bool Complete() const { return unexpected == 0 && unused == 0; }
    /// The paths of the requests, in order.
    std::vector<std::string> Paths() const;
};

/// A certificate and its key, as PEM files.
struct Certificate {
    std::string cert;
    std::string key;
};

/// Makes a self-signed certificate for 127.0.0.1 (and "localhost") in folder, named
/// name.pem and name.key. Throws std::runtime_error when openssl fails.
Certificate MakeCertificate(const std::string& folder, const std::string& name);

class ScriptedServer {
  public:
    /// Starts the server with the exchanges of script (a JSON list; see tileserver.py; body
    /// files by absolute path) in a scratch folder of its own. With a certificate, the server
    /// speaks HTTPS. Throws std::runtime_error when it does not start.
    explicit ScriptedServer(const std::string& script, const Certificate* tls = nullptr);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    /// "http://127.0.0.1:PORT" (https with a certificate), without a slash at the end.
    std::string Url() const { return url_; }
    int Port() const { return port_; }
    /// Stops the server and reads its report. Only once.
    ServerReport Finish();

  private:
    void Stop();
    std::string folder_;
    std::string url_;
    int port_ = 0;
#if defined(_WIN32)
    std::uintptr_t control_ = ~std::uintptr_t(0);  ///< the socket of the control connection
#else
    int pid_ = -1;
#endif
};

/// Where tileserver.py is.
std::string TileServerScript();

}  // namespace zts_test
